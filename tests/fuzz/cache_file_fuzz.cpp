// Fuzz target of the cache file's reader: any bytes must decode to a record
// or fail, within the nesting cap and without reserving memory for counts
// the data does not back. A record that decodes must survive being written
// and read again unchanged. The same bytes also go through the codec's
// skip, which every unknown field takes.
#include <cstdint>
#include <cstdlib>

#include "cachefile/cache_data.hpp"
#include "msgpack/msgpack.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vexa::msgpack::Bytes in(data, size);
  {
    vexa::msgpack::MsgpackReader r(in);
    (void)r.skip();
  }
  auto decoded = vexa::cachefile::CacheData::decode(in);
  if (!decoded) return 0;
  auto once = decoded->encode();
  if (!once) std::abort();
  auto again = vexa::cachefile::CacheData::decode(*once);
  if (!again) std::abort();
  // Map order may differ between two tables; the sizes and the second
  // encoding's length may not.
  auto twice = again->encode();
  if (!twice || twice->size() != once->size()) std::abort();
  if (again->fakeip.size() != decoded->fakeip.size() || again->selected != decoded->selected ||
      again->etag != decoded->etag || again->subscription_info != decoded->subscription_info)
    std::abort();
  return 0;
}
