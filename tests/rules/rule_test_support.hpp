// Records described in one line ("host=a.b dst=10.0.0.1 dport=443 net=udp")
// and rules parsed from lines, for the tables of the rule tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "constant/metadata.hpp"
#include "rules/parse.hpp"

namespace vexa::rules::testing {

// Starts from a default Metadata and sets just the fields named, so a test can leave out whatever
// it doesn't care about. A repeated key keeps the last value, and a value can't contain white
// space.
inline constant::Metadata record(const std::string& spec) {
  constant::Metadata md;
  std::istringstream in(spec);
  std::string token;
  while (in >> token) {
    // Splits at the first '=', so "path=/a=b" gives the value "/a=b". A token without one becomes
    // a key with an empty value.
    const auto eq = token.find('=');
    const std::string key = token.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : token.substr(eq + 1);
    // Numbers go through stoul, which throws on text that doesn't start with a number, and are
    // then narrowed: dport=65537 becomes 1. For net, anything but udp means Tcp. An unknown key
    // fails the test but the remaining tokens are still read.
    if (key == "host") md.host = value;
    else if (key == "sniff") md.sniff_host = value;
    else if (key == "dst") md.destination_ip = base::IpAddr::parse(value);
    else if (key == "src") md.source_ip = base::IpAddr::parse(value);
    else if (key == "sport") md.source_port = static_cast<std::uint16_t>(std::stoul(value));
    else if (key == "dport") md.destination_port = static_cast<std::uint16_t>(std::stoul(value));
    else if (key == "inport") md.inbound_port = static_cast<std::uint16_t>(std::stoul(value));
    else if (key == "net") md.network = value == "udp" ? constant::NetworkKind::Udp : constant::NetworkKind::Tcp;
    else if (key == "type") md.type = constant::parse_inbound_type(value).value();
    else if (key == "user") md.inbound_user = value;
    else if (key == "inname") md.inbound_name = value;
    else if (key == "process") md.process = value;
    else if (key == "path") md.process_path = value;
    else if (key == "uid") md.uid = static_cast<std::uint32_t>(std::stoul(value));
    else if (key == "dscp") md.dscp = static_cast<std::uint8_t>(std::stoul(value));
    else ADD_FAILURE() << "unknown record key " << key;
  }
  return md;
}

// A line of a rule list (with its target), parsed; fails the test when refused.
inline std::unique_ptr<Rule> rule(const std::string& line,
                                  const std::shared_ptr<const SubRuleTable>& sub_rules = nullptr) {
  auto parsed = parse_rule_line(split_rule_line(line, true), sub_rules);
  if (!parsed) {
    // ADD_FAILURE doesn't stop the test, so a caller goes on with a null pointer after a refused
    // line.
    ADD_FAILURE() << line << ": " << parsed.error().to_string();
    return nullptr;
  }
  return std::move(*parsed);
}

}  // namespace vexa::rules::testing
