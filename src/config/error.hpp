// The error of the configuration reader.
//
// Its text is the reason, preceded by the key path where it happened and
// followed by the position in the configuration text: "dns.nameserver[1]:
// invalid type: map, expected a string at line 4 column 3". The path is left
// out at the top of the document, the position when there is none (errors of
// the merge stage).
#pragma once

#include <string>

#include "config/node.hpp"

namespace vexa::config {

class ConfigError {
 public:
  explicit ConfigError(std::string reason, std::string path = {}, Mark mark = {})
      : reason_(std::move(reason)), path_(std::move(path)), mark_(mark) {}

  std::string message() const;

  const std::string& reason() const { return reason_; }
  const std::string& path() const { return path_; }  // empty at the top
  Mark mark() const { return mark_; }

 private:
  std::string reason_;
  std::string path_;
  Mark mark_;
};

}  // namespace vexa::config
