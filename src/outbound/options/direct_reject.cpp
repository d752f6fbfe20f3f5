#include "outbound/options/direct_reject.hpp"

namespace vexa::config {

namespace {

template <class R>
Fields<R> name_and_basic(std::string_view record) {
  return with_basic(Fields<R>(record).field("name", &R::name, &weak::decode_text).required());
}

}  // namespace

Decoded<outbound::options::DirectOption> Decode<outbound::options::DirectOption>::read(const Node& node,
                                                                                       const DecodeContext& ctx) {
  static const auto fields = name_and_basic<outbound::options::DirectOption>("DirectOption");
  return fields.read(node, ctx);
}

Decoded<outbound::options::RejectOption> Decode<outbound::options::RejectOption>::read(const Node& node,
                                                                                       const DecodeContext& ctx) {
  static const auto fields = name_and_basic<outbound::options::RejectOption>("RejectOption");
  return fields.read(node, ctx);
}

}  // namespace vexa::config
