// The send path: fragmenting, protecting and queueing records, the write
// limits, alerts sent and received, and the plaintext reader.
#include <gtest/gtest.h>

#include "records.hpp"

namespace vexa::tls::record {
namespace {

using codec::AlertDescription;
using codec::AlertLevel;
using codec::ContentType;
using codec::PeerMisbehaved;
using codec::ProtocolVersion;
using codec::TlsError;
using testing::Bytes;
using testing::hex;
using testing::kKeys;

// Installs kKeys as the write key, so whatever the state seals can be opened again with open13.
// The encrypter is the TLS 1.3 one whatever `version` says; `version` only steers the logic of
// CommonState, which is why the TLS 1.2 cases below can use open13 too. Preparing comes before
// starting, since preparing alone leaves the layer in KeyState::Prepared.
CommonState encrypting_state(std::optional<ProtocolVersion> version, std::uint64_t limit = kSeqSoftLimit,
                             std::optional<std::size_t> max_fragment = std::nullopt) {
  auto state = CommonState::create(Side::Client, max_fragment);
  EXPECT_TRUE(state.has_value());
  state->negotiated_version = version;
  state->record_layer.prepare_encrypter(kKeys.encrypter(), limit);
  state->record_layer.start_encrypting();
  return std::move(*state);
}

// The final `true` asks for protection. The TLSv1_2 here is the record version of the message, not
// the negotiated one.
void send_app_data(CommonState& state, const Bytes& data) {
  state.send_msg(PlainMessage{ContentType::ApplicationData, ProtocolVersion::TLSv1_2, data}, true);
}

// The configured size counts the 5-byte record header but not the type byte or the tag: 32 leaves
// 27 bytes of content, so 60 bytes go out as 27 + 27 + 6, and 16389 leaves the full 16384. Without
// a setting the content limit is 16384 as well, so 40000 splits into 16384 + 16384 + 7232. Empty
// data yields no record at all.
TEST(RecordSend, FragmentsAreProtectedInSequence) {
  struct Case {
    std::optional<std::size_t> configured;
    std::size_t data_len;
    std::vector<std::size_t> fragments;
  };
  const Case cases[] = {
      {std::nullopt, 40000, {16384, 16384, 7232}},
      {std::nullopt, 16384, {16384}},
      {std::nullopt, 16385, {16384, 1}},
      {32, 60, {27, 27, 6}},
      {16389, 16385, {16384, 1}},
      {std::nullopt, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data_len);
    CommonState state = encrypting_state(ProtocolVersion::TLSv1_3, kSeqSoftLimit, c.configured);
    Bytes data(c.data_len);
    // Neighbouring bytes differ by 7 modulo 256, so a byte lost or doubled at a fragment boundary
    // shows up when the pieces are joined and compared.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    send_app_data(state, data);
    const auto records = testing::split_records(testing::drain(state.sendable_tls));
    ASSERT_EQ(records.size(), c.fragments.size());
    Bytes joined;
    for (std::size_t i = 0; i < records.size(); ++i) {
      // The index doubles as the sequence number. It goes into the nonce, so a record sent out of
      // order or under a skipped number fails to authenticate here.
      auto opened = testing::open13(kKeys, i, records[i]);
      ASSERT_TRUE(opened.has_value()) << "record " << i;
      EXPECT_EQ(opened->type, 0x17);
      EXPECT_EQ(opened->content.size(), c.fragments[i]);
      joined.insert(joined.end(), opened->content.begin(), opened->content.end());
    }
    EXPECT_EQ(joined, data);
    EXPECT_EQ(state.record_layer.write_seq(), records.size());
  }
}

// The accepted range is 32 to 16389, both ends included; the upper end is 16384 bytes of content
// plus the 5-byte header. Zero is refused and does not stand for the default, which is spelled
// std::nullopt.
TEST(RecordSend, ConfiguredFragmentSizeLimits) {
  const std::pair<std::size_t, bool> cases[] = {{31, false}, {32, true}, {16389, true}, {16390, false}, {0, false}};
  for (const auto& [configured, ok] : cases) {
    auto state = CommonState::create(Side::Server, configured);
    EXPECT_EQ(state.has_value(), ok) << configured;
    // The error may be read only when creation failed, hence the guard.
    if (!ok) {
      EXPECT_EQ(state.error().kind(), TlsError::Kind::BadMaxFragmentSize);
    }
  }
}

// The message is 4 + 20000 = 20004 bytes, which splits into 16384 (0x4000) and 3620 (0x0e24). Both
// headers carry 0301 from the message's own version. Plain records use up no sequence number, so
// the count for later keys still starts at zero.
TEST(RecordSend, UnprotectedRecordsCarryTheirOwnVersion) {
  auto state = CommonState::create(Side::Client, std::nullopt);
  const Bytes hello = testing::handshake(1, Bytes(20000, 0xAB));
  state->send_msg(PlainMessage{ContentType::Handshake, ProtocolVersion::TLSv1_0, hello}, false);
  const auto records = testing::split_records(testing::drain(state->sendable_tls));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(Bytes(records[0].begin(), records[0].begin() + 5), hex("16 0301 4000"));
  EXPECT_EQ(Bytes(records[1].begin(), records[1].begin() + 5), hex("16 0301 0e24"));
  EXPECT_EQ(state->record_layer.write_seq(), 0u);
}

TEST(RecordSend, WriteLimitActions) {
  // At the limit TLS 1.3 still sends and asks for new keys; TLS 1.2 closes
  // once and drops what follows; alerts always go out.
  {
    CommonState state = encrypting_state(ProtocolVersion::TLSv1_3, 5);
    // The limit counts as reached when the sequence number equals it, so 5 against 5 is enough.
    state.record_layer.set_write_seq_for_test(5);
    send_app_data(state, hex("aa"));
    EXPECT_TRUE(state.key_refresh_pending);
    const auto records = testing::split_records(testing::drain(state.sendable_tls));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(testing::open13(kKeys, 5, records[0])->content, hex("aa"));
  }
  // With no version negotiated yet the state must act as under TLS 1.2, because a key update
  // exists only in TLS 1.3.
  for (const auto version : {std::optional(ProtocolVersion::TLSv1_2), std::optional<ProtocolVersion>()}) {
    CommonState state = encrypting_state(version, 5);
    state.record_layer.set_write_seq_for_test(5);
    send_app_data(state, hex("aa"));
    // The second send shows that closing happens once: the queue must hold a single close_notify,
    // sealed as record 5, and neither aa nor bb.
    send_app_data(state, hex("bb"));
    EXPECT_TRUE(state.sent_close_notify);
    // The flag is set although the alert that went out is a warning-level close_notify (01 00).
    EXPECT_TRUE(state.sent_fatal_alert);
    EXPECT_FALSE(state.key_refresh_pending);
    const auto records = testing::split_records(testing::drain(state.sendable_tls));
    ASSERT_EQ(records.size(), 1u);
    auto opened = testing::open13(kKeys, 5, records[0]);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->type, 0x15);
    EXPECT_EQ(opened->content, hex("01 00"));
  }
  {
    CommonState state = encrypting_state(ProtocolVersion::TLSv1_2, 5);
    state.record_layer.set_write_seq_for_test(5);
    (void)state.send_fatal_alert(AlertDescription::InternalError, TlsError(TlsError::Kind::HandshakeNotComplete));
    // The whole drained queue is opened as one record, so a second record behind the alert would
    // make this fail. The alert takes sequence number 5, past the point where application data is
    // dropped.
    auto opened = testing::open13(kKeys, 5, testing::drain(state.sendable_tls));
    ASSERT_TRUE(opened.has_value());
    // Level 2 is fatal and 0x50 is 80, internal_error.
    EXPECT_EQ(opened->content, hex("02 50"));
  }
  {
    // The last sequence numbers are never used, alert or not.
    CommonState state = encrypting_state(ProtocolVersion::TLSv1_3);
    // Unlike the soft limit, this one also stops alerts, and it asks for no new keys. A sequence
    // number that wrapped round would repeat a nonce under the same key, which AES-GCM does not
    // survive.
    state.record_layer.set_write_seq_for_test(kSeqHardLimit);
    send_app_data(state, hex("aa"));
    state.send_warning_alert(AlertDescription::UserCanceled);
    EXPECT_TRUE(state.sendable_tls.empty());
    EXPECT_FALSE(state.key_refresh_pending);
  }
}

// Both bounds are checked at the exact number and one below it. A limit of ~0ULL keeps the soft
// limit out of the way so that the hard one can be seen alone. When the sequence number equals the
// limit the answer is LimitReached, even for ~0ULL, which lies beyond kSeqHardLimit; the
// comparison with the limit therefore takes precedence.
TEST(RecordSend, PreEncryptActionTable) {
  struct Case {
    std::uint64_t seq, limit;
    PreEncryptAction action;
  };
  const Case cases[] = {
      {0, kSeqSoftLimit, PreEncryptAction::Proceed},
      {kSeqSoftLimit - 1, kSeqSoftLimit, PreEncryptAction::Proceed},
      {kSeqSoftLimit, kSeqSoftLimit, PreEncryptAction::LimitReached},
      {kSeqHardLimit - 1, ~0ULL, PreEncryptAction::Proceed},
      {kSeqHardLimit, ~0ULL, PreEncryptAction::Refuse},
      {~0ULL, ~0ULL, PreEncryptAction::LimitReached},
      {1 << 23, 1 << 23, PreEncryptAction::LimitReached},
  };
  for (const Case& c : cases) EXPECT_EQ(pre_encrypt_action(c.seq, c.limit), c.action) << c.seq;
}

// The nonce is made from the IV and the sequence number, so both sides must start again from zero
// when keys change, or the peer could not open the first record. The 9 set beforehand makes the
// reset visible in each direction.
TEST(RecordSend, InstallingKeysRestartsSequencesUnderTheSmallerLimit) {
  RecordLayer layer;
  EXPECT_EQ(layer.encrypt_state(), KeyState::Absent);
  layer.prepare_encrypter(kKeys.encrypter(), ~0ULL);
  // A requested limit above kSeqSoftLimit is cut down to it, while the smaller 1 << 24 further
  // down is taken as given.
  EXPECT_EQ(layer.write_seq_limit(), kSeqSoftLimit);
  EXPECT_EQ(layer.encrypt_state(), KeyState::Prepared);
  layer.set_write_seq_for_test(9);
  layer.prepare_encrypter(kKeys.encrypter(), 1 << 24);
  EXPECT_EQ(layer.write_seq(), 0u);
  EXPECT_EQ(layer.write_seq_limit(), 1u << 24);
  layer.set_read_seq_for_test(9);
  layer.prepare_decrypter(kKeys.decrypter());
  EXPECT_EQ(layer.read_seq(), 0u);
  EXPECT_EQ(layer.decrypt_state(), KeyState::Prepared);
}

TEST(RecordSend, EncryptFailureIsReportedByTheNextProcessing) {
  // Sending under the refusing encrypter is the engine's own fault; it must
  // neither vanish nor queue anything.
  testing::Harness h;
  // The harness has installed no write keys, yet protection is asked for. The send hands back no
  // error here, so the failure has to be kept in the state until packets are next processed.
  h.common().send_msg(PlainMessage{ContentType::ApplicationData, ProtocolVersion::TLSv1_2, hex("aa")}, true);
  EXPECT_TRUE(h.common().sendable_tls.empty());
  auto processed = h.conn->process_new_packets();
  ASSERT_FALSE(processed.has_value());
  EXPECT_EQ(processed.error().kind(), TlsError::Kind::EncryptError);
  // The error sticks: a second call reports it again instead of carrying on as if nothing had
  // happened.
  EXPECT_EQ(h.conn->process_new_packets().error().kind(), TlsError::Kind::EncryptError);
}

// The key update is sealed ahead of time and so already owns sequence number 0, while the data
// sealed later gets 1. The peer counts records as they arrive, so the two must reach the queue in
// that order or neither would open.
TEST(RecordSend, QueuedKeyUpdateGoesFirst) {
  CommonState state = encrypting_state(ProtocolVersion::TLSv1_3);
  const Bytes key_update = testing::handshake(24, hex("00"));
  const base::ConstByteSpan pieces[] = {key_update};
  // Sealing through the record layer directly advances the write sequence but puts nothing in
  // sendable_tls.
  auto sealed =
      state.record_layer.encrypt_outgoing(keys::PlainRecord{ContentType::Handshake, ProtocolVersion::TLSv1_2, pieces});
  ASSERT_TRUE(sealed.has_value());
  state.queued_key_update_message = std::move(*sealed);
  EXPECT_TRUE(state.sendable_tls.empty());
  send_app_data(state, hex("cc"));
  const auto records = testing::split_records(testing::drain(state.sendable_tls));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(testing::open13(kKeys, 0, records[0])->content, key_update);
  EXPECT_EQ(testing::open13(kKeys, 1, records[1])->content, hex("cc"));
  // The slot must be emptied once sent; a second copy would arrive under the wrong sequence
  // number.
  EXPECT_FALSE(state.queued_key_update_message.has_value());
}

TEST(RecordSend, PlaintextWritesStopAtTheSendableLimit) {
  CommonState state = encrypting_state(ProtocolVersion::TLSv1_3);
  EXPECT_EQ(state.write_plaintext(Bytes(40000)), 40000u);
  const std::size_t queued = state.sendable_tls.len();
  // 40000 bytes make three records, each adding a 5-byte header, the inner type byte and a 16-byte
  // tag: 40000 + 3 * 22 = 40066.
  EXPECT_EQ(queued, 40000u + 3 * (5 + 17));
  // The room left is measured in plaintext bytes, without the overhead of the new records, so the
  // queue ends slightly above the limit and the next write takes nothing. A short count is the
  // caller's cue to write the rest later.
  EXPECT_EQ(state.write_plaintext(Bytes(40000)), kSendableTlsLimit - queued);
  EXPECT_EQ(state.write_plaintext(Bytes(10)), 0u);
  const auto records = testing::split_records(testing::drain(state.sendable_tls));
  ASSERT_EQ(records.size(), 5u);
  for (std::size_t i = 0; i < records.size(); ++i) EXPECT_TRUE(testing::open13(kKeys, i, records[i])) << i;
  // An empty write queues no empty record, even though the drained queue has room again.
  EXPECT_EQ(state.write_plaintext({}), 0u);
  EXPECT_TRUE(state.sendable_tls.empty());
}

TEST(RecordSend, PlaintextWriteSendsAQueuedKeyUpdateFirst) {
  CommonState state = encrypting_state(ProtocolVersion::TLSv1_3);
  const Bytes key_update = testing::handshake(24, hex("00"));
  const base::ConstByteSpan pieces[] = {key_update};
  state.queued_key_update_message =
      *state.record_layer.encrypt_outgoing(keys::PlainRecord{ContentType::Handshake, ProtocolVersion::TLSv1_2, pieces});
  // Even a write of no bytes flushes the waiting key update; the return value counts plaintext
  // only and stays 0.
  EXPECT_EQ(state.write_plaintext({}), 0u);
  const auto records = testing::split_records(testing::drain(state.sendable_tls));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(testing::open13(kKeys, 0, records[0])->content, key_update);
}

// Under QUIC there is no record layer to queue for: the alert is left in quic_alert as a bare
// description, and the handshake message goes to quic_handshake_queue without a record header,
// paired with the protection flag given to send_msg.
TEST(RecordSend, QuicConnectionsQueueNoRecords) {
  auto state = CommonState::create(Side::Server, std::nullopt);
  state->is_quic = true;
  (void)state->send_fatal_alert(AlertDescription::HandshakeFailure, TlsError(TlsError::Kind::HandshakeNotComplete));
  const Bytes finished = testing::handshake(20, Bytes(32, 1));
  state->send_msg(PlainMessage{ContentType::Handshake, ProtocolVersion::TLSv1_3, finished}, true);
  EXPECT_TRUE(state->sendable_tls.empty());
  EXPECT_EQ(state->quic_alert, AlertDescription::HandshakeFailure);
  ASSERT_EQ(state->quic_handshake_queue.size(), 1u);
  EXPECT_TRUE(state->quic_handshake_queue[0].first);
  EXPECT_EQ(state->quic_handshake_queue[0].second, finished);
}

// A repeated close_notify is swallowed, and so is one that follows a fatal alert. Fatal alerts
// themselves are not limited to one: both decode_error alerts (02 32, where 0x32 is 50) are
// queued, with nothing between them.
TEST(RecordSend, CloseNotifyOnceAndNeverAfterAFatalAlert) {
  auto state = CommonState::create(Side::Client, std::nullopt);
  state->send_close_notify();
  state->send_close_notify();
  EXPECT_EQ(testing::drain(state->sendable_tls), hex("15 0303 0002 0100"));
  EXPECT_TRUE(state->sent_close_notify);

  auto failed = CommonState::create(Side::Client, std::nullopt);
  (void)failed->send_fatal_alert(AlertDescription::DecodeError, TlsError(TlsError::Kind::HandshakeNotComplete));
  failed->send_close_notify();
  (void)failed->send_fatal_alert(AlertDescription::DecodeError, TlsError(TlsError::Kind::HandshakeNotComplete));
  EXPECT_EQ(testing::drain(failed->sendable_tls), hex("15 0303 0002 0232 15 0303 0002 0232"));
  EXPECT_FALSE(failed->sent_close_notify);
}

// The numbers are the alert descriptions illegal_parameter (47), unknown_ca (48),
// certificate_expired (45) and handshake_failure (40). The error comes back unchanged, so a caller
// can send the alert and return the error in one expression.
TEST(RecordAlerts, CertificateRefusalsDrawOneAlert) {
  const std::pair<TlsError, std::uint8_t> cases[] = {
      {TlsError(PeerMisbehaved::SignedHandshakeWithUnadvertisedSigScheme), 47},
      {TlsError(codec::PeerCertificateError(codec::PeerCertificateError::Kind::UnknownIssuer)), 48},
      {TlsError(codec::PeerCertificateError::expired(100, 50)), 45},
      {TlsError(TlsError::Kind::NoCertificatesPresented), 40},
  };
  for (const auto& [error, alert] : cases) {
    auto state = CommonState::create(Side::Client, std::nullopt);
    EXPECT_EQ(state->send_cert_verify_error_alert(error), error);
    EXPECT_EQ(testing::drain(state->sendable_tls), (Bytes{0x15, 3, 3, 0, 2, 2, alert}));
    EXPECT_TRUE(state->sent_fatal_alert);
  }
}

// An early close_notify is an error under TLS 1.3, answered with decode_error (0x32), but passes
// under TLS 1.2 without being recorded as a close. Four warnings are tolerated and the fifth
// fails. A received fatal alert is reported and draws no alert in reply, while the unknown level 3
// is answered with illegal_parameter (0x2f).
TEST(RecordAlerts, ProcessAlertTable) {
  struct Step {
    std::uint8_t level, description;
    std::optional<TlsError> error;  // none: success
    Bytes sent;
  };
  struct Case {
    const char* name;
    std::optional<ProtocolVersion> version;
    bool may_receive_app_data;
    std::vector<Step> steps;
    bool closed;
  };
  const TlsError close_received = TlsError::alert_received(AlertDescription::CloseNotify);
  const Case cases[] = {
      {"close_notify after the handshake", ProtocolVersion::TLSv1_3, true, {{1, 0, std::nullopt, {}}}, true},
      {"close_notify too early under TLS 1.3",
       ProtocolVersion::TLSv1_3,
       false,
       {{1, 0, close_received, hex("15 0303 0002 0232")}},
       false},
      {"close_notify too early under TLS 1.2", ProtocolVersion::TLSv1_2, false, {{1, 0, std::nullopt, {}}}, false},
      {"user_canceled is ignored", ProtocolVersion::TLSv1_3, true, {{1, 90, std::nullopt, {}}}, false},
      {"five warnings",
       ProtocolVersion::TLSv1_2,
       true,
       {{1, 112, std::nullopt, {}},
        {1, 112, std::nullopt, {}},
        {1, 112, std::nullopt, {}},
        {1, 112, std::nullopt, {}},
        {1, 112, TlsError(PeerMisbehaved::TooManyWarningAlertsReceived), {}}},
       false},
      {"fatal",
       ProtocolVersion::TLSv1_2,
       true,
       {{2, 40, TlsError::alert_received(AlertDescription::HandshakeFailure), {}}},
       false},
      {"level 3", ProtocolVersion::TLSv1_3, true, {{3, 0, close_received, hex("15 0303 0002 022f")}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = CommonState::create(Side::Client, std::nullopt);
    state->negotiated_version = c.version;
    state->may_receive_app_data = c.may_receive_app_data;
    // The steps of a case share one state, since the count of warnings has to build up from one to
    // the next. Draining after each step ties an alert to the step that caused it.
    for (const Step& step : c.steps) {
      auto result = state->process_alert(codec::from_code<AlertLevel>(step.level),
                                         codec::from_code<AlertDescription>(step.description));
      if (step.error) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), *step.error);
      } else {
        EXPECT_TRUE(result.has_value());
      }
      EXPECT_EQ(testing::drain(state->sendable_tls), step.sent);
    }
    EXPECT_EQ(state->received_close_notify, c.closed);
  }
}

// A close_notify makes the end of the stream clean, so the read returns 0. Without it, an ended
// transport may mean truncation and is reported as UnexpectedEof, and an open one as WouldBlock.
// An empty buffer returns 0 before any of this is considered.
TEST(RecordReader, EndOfStreamRules) {
  struct Case {
    bool close_notify, eof;
    std::size_t buffer;
    std::optional<base::IoErrorKind> error;  // none: returns 0
  };
  const Case cases[] = {
      {true, true, 8, std::nullopt},
      {false, true, 8, base::IoErrorKind::UnexpectedEof},
      {false, false, 8, base::IoErrorKind::WouldBlock},
      {false, false, 0, std::nullopt},
      {false, true, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    ChunkQueue plaintext;
    Bytes buf(c.buffer);
    auto n = TlsReader(plaintext, c.close_notify, c.eof).read(buf);
    if (c.error) {
      ASSERT_FALSE(n.has_value());
      EXPECT_EQ(n.error().kind(), *c.error);
      if (*c.error == base::IoErrorKind::UnexpectedEof) {
        EXPECT_TRUE(n.error().message().starts_with("peer closed connection without sending TLS close_notify: "));
      }
    } else {
      EXPECT_EQ(n.value(), 0u);
    }
  }
  // Buffered plaintext comes first, whatever the close state.
  ChunkQueue plaintext;
  plaintext.append(hex("01 02 03"));
  plaintext.append(hex("04"));
  Bytes buf(3);
  TlsReader reader(plaintext, false, true);
  EXPECT_EQ(reader.read(buf).value(), 3u);
  // Filling shows the next buffered bytes without removing them; consume then takes them out, and
  // only after that does the missing close_notify surface as an error.
  EXPECT_EQ(reader.fill().size(), 1u);
  reader.consume(1);
  EXPECT_EQ(reader.read(buf).error().kind(), base::IoErrorKind::UnexpectedEof);
}

// Each plain record adds a 5-byte header, so 100 + 50 = 150 bytes are queued. The writer claims
// 120, which uses up the first record and 20 bytes of the second, leaving 30. The 2 is the
// plaintext waiting to be read.
TEST(RecordSend, IoStatusCountsWhatIsLeftToWrite) {
  struct Writer final : TransportWriter {
    IoResult write_vectored(std::span<const base::ConstByteSpan>) override { return 120; }
  } writer;
  auto state = CommonState::create(Side::Client, std::nullopt);
  state->send_msg(PlainMessage{ContentType::ApplicationData, ProtocolVersion::TLSv1_2, Bytes(95)}, false);
  state->send_msg(PlainMessage{ContentType::ApplicationData, ProtocolVersion::TLSv1_2, Bytes(45)}, false);
  state->take_received_plaintext(hex("0102"));
  state->received_close_notify = true;
  EXPECT_EQ(state->write_tls(writer).value(), 120u);
  EXPECT_EQ(state->current_io_state(), (IoStatus{30, 2, true}));
}

}  // namespace
}  // namespace vexa::tls::record
