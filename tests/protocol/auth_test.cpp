/*
 * Checks, byte for byte, how the authentication transcript is laid out, and then which proofs over
 * it are accepted. The transcript is a label, a role word and the identifier, each closed by a
 * zero byte, followed by the challenge. A proof is the HMAC-SHA256 of those bytes. One published
 * answer pins the HMAC itself, so that later tests can compute a proof with it and then spoil one
 * input at a time.
 */
#include "protocol/auth.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/constants.h"

namespace velorine::protocol {
namespace {

using base::Bytes;

Bytes range(std::uint8_t first, std::size_t count) {
  Bytes bytes(count);
  // The cast wraps past 255. range(0x20, 32) gives 0x20 to 0x3F, all different, so a shifted or
  // reordered byte shows up.
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

Bytes fromHex(std::string_view hex) {
  Bytes out;
  // Takes two digits at a time, "5bdc" giving 0x5B and 0xDC; an odd last digit is ignored.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

const Bytes kChallenge = range(0x20, 32);

TEST(AuthenticationTranscriptTest, PairWithTwentyOneByteIdentifierIsSeventySevenBytes) {
  const std::string identifier = "ABCDEFGHIJKLMNOPQRSTU";
  ASSERT_EQ(identifier.size(), 21u);
  const auto transcript = authenticationTranscript(kChallenge, false, identifier);
  // 17 for the label, 1, 4 for "pair", 1, 21 for the identifier, 1, and 32 for the challenge.
  ASSERT_EQ(transcript.size(), 77u);

  Bytes expected = base::toBytes("velorine-auth-v08");
  expected.push_back(0);
  // Looping over the bare literal would also add its terminating zero.
  for (char c : std::string("pair")) expected.push_back(static_cast<std::uint8_t>(c));
  expected.push_back(0);
  for (char c : identifier) expected.push_back(static_cast<std::uint8_t>(c));
  expected.push_back(0);
  expected.insert(expected.end(), kChallenge.begin(), kChallenge.end());
  EXPECT_EQ(transcript, expected);
}

TEST(AuthenticationTranscriptTest, HelloIsOneByteLonger) {
  const auto transcript = authenticationTranscript(kChallenge, true, "ABCDEFGHIJKLMNOPQRSTU");
  EXPECT_EQ(transcript.size(), 78u);
  // The role starts at 18, after the label and its zero. The explicit length 6 keeps the zero in
  // the expected text.
  EXPECT_EQ(base::asText(base::ByteView(transcript).subspan(18, 6)), std::string_view("hello\0", 6));
}

TEST(AuthenticationTranscriptTest, EmptyIdentifierKeepsBothSeparators) {
  const auto transcript = authenticationTranscript(kChallenge, false, "");
  ASSERT_EQ(transcript.size(), 17u + 1 + 4 + 1 + 0 + 1 + 32);
  // "pair" fills 18 to 21. Its separator is at 22 and the empty identifier's at 23, so the
  // challenge starts at 24.
  EXPECT_EQ(transcript[22], 0);
  EXPECT_EQ(transcript[23], 0);
  EXPECT_EQ(Bytes(transcript.begin() + 24, transcript.end()), kChallenge);
}

TEST(AuthenticationTranscriptTest, IdentifierIsWrittenAsUtf8AndChallengeUnchanged) {
  // Zero bytes in the challenge must not end it early.
  const Bytes challenge = {0x00, 0xFF, 0x00};
  const auto transcript = authenticationTranscript(challenge, true, "Ağ");
  const Bytes tail(transcript.end() - 8, transcript.end());
  // The two separators enclose the three bytes of "Ağ", where "ğ" is C4 9F.
  EXPECT_EQ(tail, (Bytes{0x00, 'A', 0xC4, 0x9F, 0x00, 0x00, 0xFF, 0x00}));
}

TEST(HmacTest, KnownAnswer) {
  // RFC 4231, test case 2.
  EXPECT_EQ(hmacSha256(base::asBytes("Jefe"), base::asBytes("what do ya want for nothing?")).value(),
            fromHex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
}

TEST(VerifyProofTest, AcceptsTheProofOfTheTranscriptUnderTheKey) {
  // Computed independently of this code, for the phone's own tests to share.
  const Bytes key = range(0x00, 32);
  const auto transcript = authenticationTranscript(kChallenge, true, "dev-0123456789ABCDEF");
  // A fixed proof also catches a layout change that a freshly computed one would follow unnoticed.
  const auto proof = fromHex("50fdd8f06a34d7853bfb6dc0399440dd7b8ace6a1aeb18ab5a4acae3de117814");
  EXPECT_TRUE(verifyProof(key, transcript, proof).valid);
}

TEST(VerifyProofTest, RefusesWrongKeyWrongTranscriptAndWrongLength) {
  const Bytes key = range(0x00, 32);
  const auto transcript = authenticationTranscript(kChallenge, true, "dev-0123456789ABCDEF");
  const auto proof = hmacSha256(key, transcript).value();
  // Accepted first, so each refusal below comes from the one thing changed.
  ASSERT_TRUE(verifyProof(key, transcript, proof).valid);

  Bytes otherKey = key;
  otherKey[31] ^= 1;
  EXPECT_FALSE(verifyProof(otherKey, transcript, proof).valid);
  // The same proof is worthless for the other role.
  EXPECT_FALSE(verifyProof(key, authenticationTranscript(kChallenge, false, "dev-0123456789ABCDEF"), proof).valid);

  Bytes flipped = proof;
  flipped[0] ^= 0x80;
  EXPECT_FALSE(verifyProof(key, transcript, flipped).valid);
  // A prefix of the right proof, or the proof with extra bytes, is not a proof.
  EXPECT_FALSE(verifyProof(key, transcript, base::ByteView(proof).first(16)).valid);
  // The first 32 bytes are still right, so only the length can refuse it.
  Bytes longer = proof;
  longer.push_back(0);
  EXPECT_FALSE(verifyProof(key, transcript, longer).valid);
  // Comparing just the bytes present would accept an empty proof.
  EXPECT_FALSE(verifyProof(key, transcript, {}).valid);
}

}  // namespace
}  // namespace velorine::protocol
