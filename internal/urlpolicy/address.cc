// The address side of the URL rules: IANA's special-purpose registries, which tell a public
// address from the others, and the system's name lookup.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "internal/urlpolicy/policy.h"

namespace korvane::urlpolicy {
namespace {

// One entry of IANA's special-purpose address registries: a block, whether the registry calls
// it globally reachable ("True"; "False" and "N/A" are not), and the word the refusal uses.
struct SpecialBlock {
  std::array<std::uint8_t, 16> prefix{};
  int bits = 0;
  bool global = false;
  std::string_view kind{};
};

constexpr SpecialBlock v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, int bits,
                          bool global, std::string_view kind) {
  return {.prefix = {a, b, c, d}, .bits = bits, .global = global, .kind = kind};
}

// The IANA IPv4 Special-Purpose Address Registry, last updated 2020-09-04
// (https://www.iana.org/assignments/iana-ipv4-special-registry/). Multicast (224.0.0.0/4) is
// not in it and is refused beside it.
constexpr SpecialBlock kIPv4Special[] = {
    v4(0, 0, 0, 0, 8, false, "unspecified"),  // "this network"
    v4(0, 0, 0, 0, 32, false, "unspecified"),
    v4(10, 0, 0, 0, 8, false, "private"),
    v4(100, 64, 0, 0, 10, false, "shared"),
    v4(127, 0, 0, 0, 8, false, "loopback"),
    v4(169, 254, 0, 0, 16, false, "link-local"),
    v4(172, 16, 0, 0, 12, false, "private"),
    v4(192, 0, 0, 0, 24, false, "special-purpose"),    // IETF protocol assignments
    v4(192, 0, 0, 0, 29, false, "special-purpose"),    // IPv4 service continuity prefix
    v4(192, 0, 0, 8, 32, false, "special-purpose"),    // IPv4 dummy address
    v4(192, 0, 0, 9, 32, true, "special-purpose"),     // port control protocol anycast
    v4(192, 0, 0, 10, 32, true, "special-purpose"),    // TURN anycast
    v4(192, 0, 0, 170, 32, false, "special-purpose"),  // NAT64/DNS64 discovery
    v4(192, 0, 0, 171, 32, false, "special-purpose"),
    v4(192, 0, 2, 0, 24, false, "documentation"),      // TEST-NET-1
    v4(192, 31, 196, 0, 24, true, "special-purpose"),  // AS112-v4
    v4(192, 52, 193, 0, 24, true, "special-purpose"),  // AMT
    v4(192, 88, 99, 0, 24, false, "special-purpose"),  // deprecated 6to4 relay anycast: N/A
    v4(192, 168, 0, 0, 16, false, "private"),
    v4(192, 175, 48, 0, 24, true, "special-purpose"),  // direct delegation AS112 service
    v4(198, 18, 0, 0, 15, false, "benchmarking"),
    v4(198, 51, 100, 0, 24, false, "documentation"),  // TEST-NET-2
    v4(203, 0, 113, 0, 24, false, "documentation"),   // TEST-NET-3
    v4(240, 0, 0, 0, 4, false, "reserved"),
    v4(255, 255, 255, 255, 32, false, "broadcast"),
};

// The IANA IPv6 Special-Purpose Address Registry, last updated 2024-10-22
// (https://www.iana.org/assignments/iana-ipv6-special-registry/). Multicast (ff00::/8) and the
// deprecated site-local fec0::/10 are not in it and are refused beside it.
constexpr SpecialBlock kIPv6Special[] = {
    {.prefix = {}, .bits = 128, .global = false, .kind = "unspecified"},  // ::/128
    {.prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
     .bits = 128,
     .global = false,
     .kind = "loopback"},
    {.prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff},  // IPv4-mapped: judged as IPv4
     .bits = 96,
     .global = false,
     .kind = "special-purpose"},
    {.prefix = {0, 0x64, 0xff, 0x9b}, .bits = 96, .global = true, .kind = "translation"},
    {.prefix = {0, 0x64, 0xff, 0x9b, 0, 1}, .bits = 48, .global = false, .kind = "translation"},
    {.prefix = {0x01, 0x00}, .bits = 64, .global = false, .kind = "discard-only"},
    {.prefix = {0x20, 0x01}, .bits = 23, .global = false, .kind = "special-purpose"},
    {.prefix = {0x20, 0x01}, .bits = 32, .global = false, .kind = "Teredo"},  // N/A
    {.prefix = {0x20, 0x01, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},        // PCP anycast
     .bits = 128,
     .global = true,
     .kind = "special-purpose"},
    {.prefix = {0x20, 0x01, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2},  // TURN anycast
     .bits = 128,
     .global = true,
     .kind = "special-purpose"},
    {.prefix = {0x20, 0x01, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3},  // DNS-SD SRP anycast
     .bits = 128,
     .global = true,
     .kind = "special-purpose"},
    {.prefix = {0x20, 0x01, 0, 2, 0, 0}, .bits = 48, .global = false, .kind = "benchmarking"},
    {.prefix = {0x20, 0x01, 0, 3}, .bits = 32, .global = true, .kind = "special-purpose"},  // AMT
    {.prefix = {0x20, 0x01, 0, 4, 0x01, 0x12},  // AS112-v6
     .bits = 48,
     .global = true,
     .kind = "special-purpose"},
    {.prefix = {0x20, 0x01, 0, 0x10}, .bits = 28, .global = false, .kind = "special-purpose"},
    {.prefix = {0x20, 0x01, 0, 0x20}, .bits = 28, .global = true, .kind = "special-purpose"},
    {.prefix = {0x20, 0x01, 0, 0x30}, .bits = 28, .global = true, .kind = "special-purpose"},
    {.prefix = {0x20, 0x01, 0x0d, 0xb8}, .bits = 32, .global = false, .kind = "documentation"},
    {.prefix = {0x20, 0x02}, .bits = 16, .global = false, .kind = "6to4"},  // N/A
    {.prefix = {0x26, 0x20, 0, 0x4f, 0x80, 0},  // direct delegation AS112 service
     .bits = 48,
     .global = true,
     .kind = "special-purpose"},
    {.prefix = {0x3f, 0xff}, .bits = 20, .global = false, .kind = "documentation"},
    {.prefix = {0x5f, 0x00}, .bits = 16, .global = false, .kind = "special-purpose"},  // SRv6 SIDs
    {.prefix = {0xfc}, .bits = 7, .global = false, .kind = "private"},  // unique local
    {.prefix = {0xfe, 0x80}, .bits = 10, .global = false, .kind = "link-local"},
};

constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool inBlock(const SpecialBlock& block, const std::uint8_t* address) {
  const int whole = block.bits / 8;
  if (std::memcmp(block.prefix.data(), address, static_cast<std::size_t>(whole)) != 0) {
    return false;
  }
  const int rest = block.bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (block.prefix[whole] & mask) == (address[whole] & mask);
}

// The longest block holding `address`: a registry lists exceptions inside larger blocks
// (192.0.0.9/32 inside 192.0.0.0/24), and the most specific entry is the one that holds.
template <std::size_t N>
const SpecialBlock* mostSpecific(const SpecialBlock (&table)[N], const std::uint8_t* address) {
  const SpecialBlock* found = nullptr;
  for (const SpecialBlock& block : table) {
    if (inBlock(block, address) && (found == nullptr || block.bits > found->bits)) found = &block;
  }
  return found;
}

std::optional<std::string_view> ipv4Kind(const std::uint8_t* v4) {
  if ((v4[0] & 0xf0) == 224) return "multicast";
  const SpecialBlock* block = mostSpecific(kIPv4Special, v4);
  if (block == nullptr || block->global) return std::nullopt;
  return block->kind;
}

// The IPv4 address inside a NAT64 (64:ff9b::/96), 6to4 (2002:V4::/48), IPv4-compatible
// (::V4) or IPv4-translated (::ffff:0:V4) address, or null.
const std::uint8_t* embeddedIPv4(const Address& a) {
  static constexpr std::uint8_t kNat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  static constexpr std::uint8_t kTranslated[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0};
  static constexpr std::uint8_t kZero[12] = {};
  if (std::memcmp(a.data(), kNat64, 12) == 0 || std::memcmp(a.data(), kTranslated, 12) == 0) {
    return a.data() + 12;
  }
  if (a[0] == 0x20 && a[1] == 0x02) return a.data() + 2;
  // ::/96 but :: and ::1 (and ::0.0.0.x generally, which are no IPv4 hosts).
  if (std::memcmp(a.data(), kZero, 12) == 0 && (a[12] | a[13] | a[14]) != 0) return a.data() + 12;
  return nullptr;
}

}  // namespace

std::optional<std::string_view> NonPublicKind(const Address& a) {
  if (std::memcmp(a.data(), kMappedPrefix, 12) == 0) return ipv4Kind(a.data() + 12);
  const SpecialBlock* block = mostSpecific(kIPv6Special, a.data());
  // IPv4 carried inside an IPv6 address reaches that IPv4 host (NAT64 translators, 6to4
  // relays, the old compatible forms): such an address is judged by its IPv4 as well.
  if (const std::uint8_t* v4 = embeddedIPv4(a)) {
    if (std::optional<std::string_view> kind = ipv4Kind(v4)) return kind;
    if (block == nullptr) return std::nullopt;  // the compatible forms: as their IPv4
  }
  if (block != nullptr) return block->global ? std::nullopt : std::optional(block->kind);
  if (a[0] == 0xff) return "multicast";                            // ff00::/8
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0xc0) return "site-local";  // fec0::/10, deprecated
  if (a[0] == 0 && std::all_of(a.begin(), a.begin() + 8, [](std::uint8_t b) { return b == 0; })) {
    return "reserved";  // other forms in ::/64, part of the IETF's reserved ::/8
  }
  return std::nullopt;
}

std::string AddressText(const Address& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (std::memcmp(a.data(), kMappedPrefix, 12) == 0) {
    return fmt::format("{}.{}.{}.{}", a[12], a[13], a[14], a[15]);
  }
  inet_ntop(AF_INET6, a.data(), buf, sizeof buf);
  return buf;
}

model::Result<std::vector<Address>> SystemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) return model::Fail(gai_strerror(rc));
  std::vector<Address> out;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    Address a{};
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      a[10] = a[11] = 0xff;
      std::memcpy(a.data() + 12, &sin->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      std::memcpy(a.data(), &sin6->sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back(a);
  }
  ::freeaddrinfo(found);
  return out;
}

}  // namespace korvane::urlpolicy
