/*
 * Collects domain patterns as reversed, lower-case keys, then sorts them and drops duplicates. add
 * keeps a plain pattern as an offset into the source text and sends any other through
 * append_reversed_keys into a stored arena; Key hides the difference by computing each character
 * on demand. Entries grow in anonymous pages until sort_distinct orders them and shrinks them to
 * bare references, after which add refuses more. The source text must outlive the list, because
 * in-place keys are read from it each time.
 */
#include "routing/domain_keys.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace vexa::routing {

namespace {

// meta: the key's length in the low 30 bits, then two flags.
constexpr std::uint32_t kStored = 1u << 31;  // bytes in the stored arena, as they are
constexpr std::uint32_t kPlus = 1u << 30;    // in place, then one "+"
constexpr std::uint32_t kLengthMask = kPlus - 1;

std::size_t page_round(std::size_t bytes) {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

// The shapes read in place: printable ASCII without blanks, no empty label
// but a leading one, no trailing dot, and not the lone "+" (whose key is
// the empty one). Everything else takes the checked, stored way.
bool plain_shape(std::string_view p) {
  if (p.empty() || p.back() == '.' || p == "+") return false;
  char before = 0;
  for (const char c : p) {
    // Bytes above 127 fail either way: as a signed char they are negative, as an unsigned one they
    // exceed '~'.
    if (c <= ' ' || c > '~') return false;
    if (c == '.' && before == '.') return false;
    before = c;
  }
  return true;
}

}  // namespace

// The sorting form, 16 bytes. Most comparisons can be settled by the two head words without
// touching the key's text.
struct DomainKeyList::Entry {
  std::uint32_t head_hi;  // the key's first eight bytes, zero-padded
  std::uint32_t head_lo;
  std::uint32_t start;
  std::uint32_t meta;
};

// What remains of an entry after sorting, 8 bytes. The same pages hold either entries or
// references, and sorted_ tells which.
struct DomainKeyList::Ref {
  std::uint32_t start;
  std::uint32_t meta;
};

DomainKeyList::DomainKeyList(std::string_view source) : source_(source) {}

DomainKeyList::~DomainKeyList() { release(); }

// The pages change owner and the source is left with none, so they are unmapped once. Its count
// drops to 0 with them.
DomainKeyList::DomainKeyList(DomainKeyList&& other) noexcept
    : source_(other.source_),
      stored_(std::move(other.stored_)),
      pages_(std::exchange(other.pages_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)),
      count_(std::exchange(other.count_, 0)),
      sorted_(other.sorted_) {}

DomainKeyList& DomainKeyList::operator=(DomainKeyList&& other) noexcept {
  if (this != &other) {
    release();
    source_ = other.source_;
    stored_ = std::move(other.stored_);
    pages_ = std::exchange(other.pages_, nullptr);
    mapped_ = std::exchange(other.mapped_, 0);
    count_ = std::exchange(other.count_, 0);
    sorted_ = other.sorted_;
  }
  return *this;
}

void DomainKeyList::release() {
  if (pages_ != nullptr) ::munmap(pages_, mapped_);
  pages_ = nullptr;
  mapped_ = 0;
}

// Makes room for `keys` entries in total, not for that many more. When growing fails the old
// mapping is still in place and pages_ is unchanged.
void DomainKeyList::expect(std::size_t keys) {
  if (sorted_ || keys <= count_) return;
  if (keys > SIZE_MAX / sizeof(Entry)) throw std::bad_alloc();
  const std::size_t want = page_round(keys * sizeof(Entry));
  if (want <= mapped_) return;
  // Anonymous pages: untouched ones cost nothing, and growing moves the
  // mapping instead of copying it.
  void* p = pages_ == nullptr ? ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                              : ::mremap(pages_, mapped_, want, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) throw std::bad_alloc();
  pages_ = p;
  mapped_ = want;
}

void DomainKeyList::push(std::uint32_t start, std::uint32_t meta) {
  // An unannounced list starts with room for 4096 entries, 64 KiB, and from then on doubles.
  if ((count_ + 1) * sizeof(Entry) > mapped_) expect(std::max<std::size_t>(2 * count_, 4096));
  const Key k = view(start, meta);
  // Packed with the first byte highest, so comparing integers gives the byte order: "moc" becomes
  // 0x6D6F6300 and 0.
  std::uint32_t head[2] = {0, 0};
  for (std::size_t b = 0; b < 8 && b < k.size(); ++b)
    head[b / 4] |= std::uint32_t{static_cast<unsigned char>(k[b])} << (24 - 8 * (b % 4));
  static_cast<Entry*>(pages_)[count_++] = Entry{head[0], head[1], start, meta};
}

bool DomainKeyList::add_in_place(std::string_view p) {
  if (source_.empty() || p.data() < source_.data() || p.data() + p.size() > source_.data() + source_.size())
    return false;
  const auto offset = static_cast<std::size_t>(p.data() - source_.data());
  // Offset and end must fit 32 bits, and the length stays below the mask so that the extra "+" of
  // a leading-dot pattern still fits.
  if (offset > UINT32_MAX - p.size() || p.size() >= kLengthMask || !plain_shape(p)) return false;
  const auto start = static_cast<std::uint32_t>(offset);
  const auto length = static_cast<std::uint32_t>(p.size());
  if (p.starts_with("+.")) {
    // The name itself, then everything below it.
    push(start + 2, length - 2);
    // "+.a.com" gives the keys "moc.a" and "moc.a.+", the second being the whole pattern read
    // backwards.
    push(start, length);
  } else if (p.front() == '.') {
    // ".a.com" has no "+" to point at, so the flag supplies it: six characters are read backwards
    // and a seventh is added, giving "moc.a.+", the same key as above.
    push(start, kPlus | (length + 1));
  } else {
    push(start, length);
  }
  return true;
}

bool DomainKeyList::add(std::string_view pattern) {
  if (sorted_) return false;
  if (add_in_place(pattern)) return true;
  const std::size_t before = stored_.size();
  if (!append_reversed_keys(pattern, stored_)) return false;
  const auto start_of = [&](std::size_t i) { return i == 0 ? std::uint32_t{0} : stored_.ends[i - 1]; };
  for (std::size_t i = before; i < stored_.size(); ++i) {
    // All new keys are measured before the first is pushed, so a refusal can cut the arena back to
    // where it was with no entry pointing into the removed part.
    if (stored_.ends[i] - start_of(i) >= kLengthMask) {
      stored_.bytes.resize(start_of(before));
      stored_.ends.resize(before);
      return false;
    }
  }
  for (std::size_t i = before; i < stored_.size(); ++i) push(start_of(i), kStored | (stored_.ends[i] - start_of(i)));
  return true;
}

std::size_t DomainKeyList::Key::size() const { return meta_ & kLengthMask; }

char DomainKeyList::Key::operator[](std::size_t i) const {
  if ((meta_ & kStored) != 0) return list_->stored_.bytes[start_ + i];
  // `core` counts the characters that really stand in the source. For ".ab" the size is 4 and core
  // is 3, so index 0 reads 'b', index 2 the dot, and index 3 yields the added '+'.
  const std::size_t core = (meta_ & kLengthMask) - ((meta_ & kPlus) != 0 ? 1 : 0);
  if (i >= core) return '+';
  const char c = list_->source_[start_ + core - 1 - i];
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

void DomainKeyList::sort_distinct() {
  if (sorted_) return;
  sorted_ = true;
  if (count_ == 0) {
    release();
    return;
  }
  auto* entries = static_cast<Entry*>(pages_);
  // Called only when both heads are equal, so it starts at the ninth byte. With no difference
  // there the shorter key goes first, which also separates keys that the zero padding made look
  // alike.
  const auto rest_less = [&](const Entry& a, const Entry& b) {
    const Key x = view(a.start, a.meta), y = view(b.start, b.meta);
    const std::size_t n = std::min(x.size(), y.size());
    for (std::size_t i = 8; i < n; ++i)
      if (x[i] != y[i]) return static_cast<unsigned char>(x[i]) < static_cast<unsigned char>(y[i]);
    return x.size() < y.size();
  };
  std::sort(entries, entries + count_, [&](const Entry& a, const Entry& b) {
    if (a.head_hi != b.head_hi) return a.head_hi < b.head_hi;
    if (a.head_lo != b.head_lo) return a.head_lo < b.head_lo;
    return rest_less(a, b);
  });
  // Compares characters, not positions, so equal names from different places, or one in place and
  // one stored, collapse into one.
  const auto same = [&](const Entry& a, const Entry& b) {
    return a.head_hi == b.head_hi && a.head_lo == b.head_lo && !rest_less(a, b) && !rest_less(b, a);
  };
  count_ = static_cast<std::size_t>(std::unique(entries, entries + count_, same) - entries);
  // Down to references in place: reference k lands on bytes entries at and
  // after k have already given up.
  auto* bytes = static_cast<unsigned char*>(pages_);
  for (std::size_t k = 0; k < count_; ++k) {
    const Ref r{entries[k].start, entries[k].meta};
    std::memcpy(bytes + k * sizeof(Ref), &r, sizeof r);
  }
  // Whole pages past the references go back to the system. With 4096-byte pages, 1000 keys need
  // 8000 bytes and keep 8192.
  const std::size_t keep = page_round(count_ * sizeof(Ref));
  if (keep < mapped_) {
    ::munmap(bytes + keep, mapped_ - keep);
    mapped_ = keep;
  }
}

// Valid only after sort_distinct, since it reads the pages as references, and only for i below the
// distinct count.
DomainKeyList::Key DomainKeyList::key(std::size_t i) const {
  Ref r;
  std::memcpy(&r, static_cast<const unsigned char*>(pages_) + i * sizeof(Ref), sizeof r);
  return view(r.start, r.meta);
}

// Counts reserved room rather than used room: the whole mapping, touched or not, and the arena's
// capacities. The source text is not included.
std::size_t DomainKeyList::memory_bytes() const {
  return mapped_ + stored_.bytes.capacity() + stored_.ends.capacity() * sizeof(std::uint32_t);
}

}  // namespace vexa::routing
