// Fuzz target of the geodata readers: the MaxMind DB reader (a raw image, or
// the bytes as the data section of an image with sound metadata so that
// lookups reach the value decoder), and the GeoIP.dat and GeoSite.dat
// decoders with the records and CIDR set of a few codes. Any bytes must end
// in a value or an error.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "geodata/dat.hpp"
#include "geodata/mmdb.hpp"

namespace {

using vexa::base::IpAddr;

const IpAddr kAddrs[] = {IpAddr::v4(1, 2, 3, 4), IpAddr::v4(200, 1, 1, 1), *IpAddr::parse("::ffff:1.2.3.4"),
                         *IpAddr::parse("2001:db8::1"), *IpAddr::parse("::")};

void lookups(const vexa::geodata::MmdbReader& r) {
  for (const auto& a : kAddrs) {
    (void)r.lookup(a);
    (void)r.lookup_country_codes(a);
  }
}

void put_text(std::vector<std::uint8_t>& out, const char* s) {
  const std::size_t n = __builtin_strlen(s);
  out.push_back(static_cast<std::uint8_t>(0x40 | n));
  out.insert(out.end(), s, s + n);
}

// One 24-bit node: the left record leads to data offset 0, the right one to
// data offset 1; `type` picks the country-code layout.
std::vector<std::uint8_t> image_around(const std::uint8_t* data, std::size_t size, const char* type) {
  std::vector<std::uint8_t> img = {0, 0, 17, 0, 0, 18};
  img.insert(img.end(), 16, 0);
  img.insert(img.end(), data, data + size);
  const std::uint8_t marker[] = {0xAB, 0xCD, 0xEF, 'M', 'a', 'x', 'M', 'i', 'n', 'd', '.', 'c', 'o', 'm'};
  img.insert(img.end(), marker, marker + sizeof marker);
  img.push_back(0xE4);  // map of 4
  put_text(img, "node_count");
  img.insert(img.end(), {0xC1, 1});
  put_text(img, "record_size");
  img.insert(img.end(), {0xA1, 24});
  put_text(img, "ip_version");
  img.insert(img.end(), {0xA1, 6});
  put_text(img, "database_type");
  put_text(img, type);
  return img;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0] % 4;
  const vexa::base::ConstByteSpan rest(data + 1, size - 1);
  switch (mode) {
    case 0: {
      auto r = vexa::geodata::MmdbReader::from_bytes(std::vector<std::uint8_t>(rest.begin(), rest.end()));
      if (r) lookups(*r);
      (void)vexa::geodata::decode_value(rest, 0, 0);
      break;
    }
    case 1: {
      static const char* const kTypes[] = {"GeoLite2-Country", "sing-geoip", "Nuvo-geoip0"};
      const char* type = kTypes[(size > 1 ? data[1] : 0) % 3];
      auto r = vexa::geodata::MmdbReader::from_bytes(image_around(rest.data(), rest.size(), type));
      if (!r) std::abort();  // the metadata is sound whatever the data section holds
      lookups(*r);
      break;
    }
    case 2: {
      auto t = vexa::geodata::decode_geoip_list(rest);
      if (!t) break;
      for (const char* code : {"cn", "", "de"}) (void)vexa::geodata::build_geoip_cidr_set(t->records(code));
      break;
    }
    default: {
      auto t = vexa::geodata::decode_geosite_list(rest);
      if (!t) break;
      for (const char* code : {"cn", "", "test"}) (void)t->records(code);
      break;
    }
  }
  return 0;
}
