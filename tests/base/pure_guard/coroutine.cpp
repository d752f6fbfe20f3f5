// Planted in a pure library: must not compile.
#include <coroutine>
