/*
 * Decodes the two serverless records through one shared table builder. Both need a name and pass
 * their remaining keys to BasicOption::deserialize.
 */
#include "outbound/options/direct_reject.hpp"

#include "config/option_record.hpp"

namespace vexa::config {

namespace {

// Works for a record type R that has `name` and `basic` members; `record` is the name given to the
// table.
template <class R>
OptionFields<R> name_and_basic(std::string_view record) {
  return OptionFields<R>(record)
      .field("name", &R::name)
      .required()
      .leftover(&R::basic, &outbound::options::BasicOption::deserialize);
}

}  // namespace

Decoded<outbound::options::DirectOption> Decode<outbound::options::DirectOption>::read(const Node& node,
                                                                                       const DecodeContext& ctx) {
  // Each read holds its own static table, since the member pointers belong to one record type; it
  // is built on the first call only.
  static const auto fields = name_and_basic<outbound::options::DirectOption>("DirectOption");
  return fields.read(node, ctx);
}

Decoded<outbound::options::RejectOption> Decode<outbound::options::RejectOption>::read(const Node& node,
                                                                                       const DecodeContext& ctx) {
  static const auto fields = name_and_basic<outbound::options::RejectOption>("RejectOption");
  return fields.read(node, ctx);
}

}  // namespace vexa::config
