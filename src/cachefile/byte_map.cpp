/*
 * An open-addressing hash table from byte strings to byte strings, each key and value held
 * together in one heap block. Slots hold pointers and a parallel array holds the hashes, so
 * growing or shifting moves no block. A frozen view copies the pointers and raises a count in a
 * Keep shared with the map; while that count is above zero, let_go parks replaced or erased blocks
 * there, and the last view to end frees them. The lock covers only the Keep's contents, so calls
 * that change or freeze the same map must not overlap.
 */
#include "cachefile/byte_map.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "base/siphash.hpp"

namespace vexa::cachefile {

namespace {

// Drawn once per process and shared by all maps, so stored hashes stay valid when a map is moved.
// Slot order can differ from run to run.
const base::SipKey& table_key() {
  static const base::SipKey key = base::SipKey::random();
  return key;
}

constexpr std::size_t kMinCapacity = 16;

}  // namespace

ByteMap::Entry* ByteMap::Entry::make(ByteView key, ByteView value) {
  void* raw = ::operator new(sizeof(Entry) + key.size() + value.size());
  auto* e = new (raw) Entry{static_cast<std::uint32_t>(key.size()), static_cast<std::uint32_t>(value.size())};
  if (!key.empty()) std::memcpy(e->data(), key.data(), key.size());
  if (!value.empty()) std::memcpy(e->data() + key.size(), value.data(), value.size());
  return e;
}

void ByteMap::Entry::destroy(Entry* e) noexcept { ::operator delete(static_cast<void*>(e)); }

std::uint32_t ByteMap::hash_of(ByteView key) { return static_cast<std::uint32_t>(base::siphash13(table_key(), key)); }

ByteMap::ByteMap(const ByteMap& other) {
  if (other.size_ == 0) return;
  rehash(other.capacity_);
  other.for_each([this](ByteView k, ByteView v) { insert_or_assign(k, v); });
}

ByteMap& ByteMap::operator=(const ByteMap& other) {
  if (this != &other) {
    // Copying first means a failed allocation leaves this map as it was.
    ByteMap copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// The keep goes with the entries: a view may still be reading them.
ByteMap::ByteMap(ByteMap&& other) noexcept
    : slots_(std::move(other.slots_)),
      hashes_(std::move(other.hashes_)),
      capacity_(std::exchange(other.capacity_, 0)),
      size_(std::exchange(other.size_, 0)),
      payload_bytes_(std::exchange(other.payload_bytes_, 0)),
      keep_(std::move(other.keep_)) {}

ByteMap& ByteMap::operator=(ByteMap&& other) noexcept {
  if (this != &other) {
    // Must run before keep_ is replaced: let_go asks the old keep_ whether views still read these
    // blocks.
    release();
    slots_ = std::move(other.slots_);
    hashes_ = std::move(other.hashes_);
    capacity_ = std::exchange(other.capacity_, 0);
    size_ = std::exchange(other.size_, 0);
    payload_bytes_ = std::exchange(other.payload_bytes_, 0);
    keep_ = std::move(other.keep_);
  }
  return *this;
}

ByteMap::~ByteMap() { release(); }

void ByteMap::release() noexcept {
  for (std::size_t i = 0; i < capacity_; ++i) {
    if (slots_[i] != nullptr) let_go(slots_[i]);
  }
  slots_.reset();
  hashes_.reset();
  capacity_ = 0;
  size_ = 0;
  payload_bytes_ = 0;
}

void ByteMap::clear() { release(); }

// Probes linearly to the slot holding the key or else to the empty slot where it belongs. The mask
// needs a power-of-two capacity, and the loop needs an empty slot to end at, which the
// three-quarters load limit provides.
std::size_t ByteMap::probe(ByteView key, std::uint32_t h) const {
  const std::size_t mask = capacity_ - 1;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    const Entry* e = slots_[i];
    if (e == nullptr) return i;
    if (hashes_[i] == h && e->key_len == key.size() &&
        (key.empty() || std::memcmp(e->data(), key.data(), key.size()) == 0))
      return i;
  }
}

std::optional<ByteView> ByteMap::find(ByteView key) const {
  if (size_ == 0) return std::nullopt;
  const std::size_t i = probe(key, hash_of(key));
  if (slots_[i] == nullptr) return std::nullopt;
  return slots_[i]->value();
}

// Both arrays are allocated before the map is touched, so a throw changes nothing. The stored
// hashes place the entries without reading their keys.
void ByteMap::rehash(std::size_t new_capacity) {
  auto slots = std::make_unique<Entry*[]>(new_capacity);  // zeroed
  auto hashes = std::make_unique<std::uint32_t[]>(new_capacity);
  const std::size_t mask = new_capacity - 1;
  for (std::size_t i = 0; i < capacity_; ++i) {
    if (slots_[i] == nullptr) continue;
    std::size_t j = hashes_[i] & mask;
    while (slots[j] != nullptr) j = (j + 1) & mask;
    slots[j] = slots_[i];
    hashes[j] = hashes_[i];
  }
  slots_ = std::move(slots);
  hashes_ = std::move(hashes);
  capacity_ = new_capacity;
}

void ByteMap::reserve(std::size_t n) {
  // For n = 100 this gives 256, since 128 / 4 * 3 = 96 is too few.
  std::size_t want = kMinCapacity;
  while (want / 4 * 3 < n) want *= 2;
  if (want > capacity_) rehash(want);
}

void ByteMap::insert_or_assign(ByteView key, ByteView value) {
  // Growth comes before probe because it changes slot numbers. At capacity 16 the limit is 12, so
  // a call that finds 12 entries doubles to 32, even if it only overwrites.
  if (capacity_ == 0 || (size_ + 1) > capacity_ / 4 * 3) rehash(std::max(kMinCapacity, capacity_ * 2));
  const std::uint32_t h = hash_of(key);
  const std::size_t i = probe(key, h);
  // Made before the old block is let go, as key or value may point into it; a throw here leaves
  // the entries unchanged.
  Entry* fresh = Entry::make(key, value);
  payload_bytes_ += key.size() + value.size();
  if (slots_[i] != nullptr) {
    payload_bytes_ -= slots_[i]->key_len + slots_[i]->value_len;
    let_go(slots_[i]);
  } else {
    ++size_;
  }
  slots_[i] = fresh;
  hashes_[i] = h;
}

bool ByteMap::erase(ByteView key) {
  if (size_ == 0) return false;
  const std::size_t mask = capacity_ - 1;
  std::size_t i = probe(key, hash_of(key));
  if (slots_[i] == nullptr) return false;
  payload_bytes_ -= slots_[i]->key_len + slots_[i]->value_len;
  let_go(slots_[i]);
  slots_[i] = nullptr;
  --size_;
  // Backward shift: pull later members of the run into the hole when their
  // home slot does not lie between the hole and them.
  for (std::size_t j = (i + 1) & mask; slots_[j] != nullptr; j = (j + 1) & mask) {
    const std::size_t home = hashes_[j] & mask;
    // The second form covers a run that wraps past the end. With capacity 16 and the hole at 15,
    // an entry at 0 stays if its home is 0 and moves if its home is 15.
    const bool stays = (i <= j) ? (i < home && home <= j) : (i < home || home <= j);
    if (stays) continue;
    slots_[i] = slots_[j];
    hashes_[i] = hashes_[j];
    slots_[j] = nullptr;
    i = j;
  }
  return true;
}

void ByteMap::let_go(Entry* e) noexcept {
  if (keep_) {
    std::unique_lock lock(keep_->mutex);
    if (keep_->views > 0) {
      try {
        keep_->kept.push_back(e);
      } catch (const std::bad_alloc&) {
        // Out of memory: the block is lost rather than freed under a reader.
      }
      return;
    }
    // Unlocked first because the reset may destroy the mutex. Without a Keep, later calls skip the
    // lock until the next freeze.
    lock.unlock();
    keep_.reset();
  }
  Entry::destroy(e);
}

void ByteMap::freeze(Frozen& view) {
  view.end();
  if (!keep_) keep_ = std::make_shared<Keep>();
  // One slot past the entries: every slot is stored, and only a full one
  // moves the end on (half the slots are empty, in no order a branch could
  // learn).
  if (view.entries_.size() < size_ + 1) view.entries_.resize(size_ + 1);
  const Entry** out = view.entries_.data();
  std::size_t n = 0;
  for (std::size_t i = 0; i < capacity_; ++i) {
    // Slots A, empty, B, empty store A at 0, null at 1, B over that null, then null at 2: three
    // places for two entries.
    out[n] = slots_[i];
    n += slots_[i] != nullptr;
  }
  view.size_ = n;
  std::lock_guard lock(keep_->mutex);
  ++keep_->views;
  view.keep_ = keep_;
}

void ByteMap::Frozen::reserve(std::size_t n) {
  end();
  // Growing writes the new elements; those already there were written when
  // they came.
  if (entries_.size() < n + 1) entries_.resize(n + 1);
}

void ByteMap::Frozen::end() noexcept {
  size_ = 0;
  if (!keep_) return;
  std::vector<Entry*> kept;
  {
    // The parked blocks are swapped out under the lock and freed after it. The inner scope also
    // releases the mutex before keep_.reset() can destroy it.
    std::lock_guard lock(keep_->mutex);
    if (--keep_->views == 0) kept.swap(keep_->kept);
  }
  keep_.reset();
  for (Entry* e : kept) Entry::destroy(e);
}

// Walks every entry; blocks parked for views are not counted.
std::size_t ByteMap::heap_bytes() const {
  std::size_t n = capacity_ * (sizeof(Entry*) + sizeof(std::uint32_t));
  for_each([&n](ByteView k, ByteView v) { n += sizeof(Entry) + k.size() + v.size(); });
  return n;
}

}  // namespace vexa::cachefile
