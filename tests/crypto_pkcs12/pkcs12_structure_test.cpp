/*
 * Checks how pkcs12CompatParse copes with PFX layouts that differ from what the fixture factory
 * writes. Each test builds a MAC-less PFX with makePfx and pulls out the ContentInfo entries of
 * its authenticated safe with contentInfosOf. It then alters or adds entries, wraps them back with
 * pfxOf, and expects the parse to still yield the certificate. The helpers share one path through
 * the structure: the root SEQUENCE, its second child, the [0] wrapper, the OCTET STRING, and the
 * SEQUENCE of entries. Entries are carried as whole encodings with their headers, so they can be
 * spliced without re-encoding.
 */
#include <gtest/gtest.h>

#include "crypto/der/DerReader.h"
#include "crypto/pkcs12/P12KeyBlob.h"
#include "crypto/pkcs12/Pkcs12Compat.h"
#include "tests/crypto_pkcs12/Pkcs12TestKeys.h"
#include "tests/crypto_pkcs12/TestDer.h"
#include "tests/support/fixtures/PfxFactory.h"

namespace {

using namespace p12test;
using tests::fromHex;

const Bytes kDataOid = fromHex("06 09 2A 86 48 86 F7 0D 01 07 01");

Bytes whole(const DerElement& element) {
  // Runs from elementStart to the end of the content, giving the full TLV so it can be reinserted
  // elsewhere unchanged.
  return Bytes(der::elementStart(element), element.content + element.contentLength);
}

std::vector<DerElement> childrenOf(const DerElement& element) { return derChildren(element); }

DerElement inner(const DerElement& outer) {
  DerElement element;
  // A failed read only records a non-fatal failure, and the element is returned either way.
  EXPECT_TRUE(der::readInner(outer, element));
  return element;
}

// The ContentInfo entries of a PFX's authenticated safe, each with its header.
std::vector<Bytes> contentInfosOf(const Bytes& pfx) {
  DerElement root;
  EXPECT_TRUE(derReadTlv(pfx.data(), pfx.size(), root));
  // childrenOf(root)[1] is the authenticated-safe ContentInfo, and its second child is the
  // explicit [0].
  const auto authSafe = childrenOf(childrenOf(root)[1]);
  // Two unwrappings: the [0] gives the OCTET STRING, and the OCTET STRING gives the SEQUENCE
  // holding the entries.
  const DerElement safes = inner(inner(authSafe[1]));
  std::vector<Bytes> entries;
  for (const auto& entry : childrenOf(safes)) entries.push_back(whole(entry));
  return entries;
}

// A PFX without MAC around the given ContentInfo entries.
Bytes pfxOf(const std::vector<Bytes>& entries) {
  Bytes joined;
  for (const Bytes& entry : entries) joined.insert(joined.end(), entry.begin(), entry.end());
  // Mirrors the path that contentInfosOf walks: data OID, [0], OCTET STRING, then a SEQUENCE of
  // the joined entries.
  const Bytes authSafe = sequence({kDataOid, tlv(0xA0, tlv(0x04, tlv(0x30, joined)))});
  // Only two children, a version and the authenticated safe, with no MAC element after them.
  return sequence({fromHex("02 01 03"), authSafe});
}

// Rewrites an encryptedData ContentInfo so that its ciphertext comes in two OCTET STRING segments
// inside a constructed [0], as BER encoders write it.
Bytes withSegmentedCiphertext(const Bytes& encryptedContentInfo) {
  DerElement contentInfo;
  EXPECT_TRUE(derReadTlv(encryptedContentInfo.data(), encryptedContentInfo.size(), contentInfo));
  const auto top = childrenOf(contentInfo);
  const DerElement encryptedData = inner(top[1]);
  const auto dataParts = childrenOf(encryptedData);
  // The children are the content type, the algorithm, and the [0]-tagged ciphertext, which is
  // primitive (0x80) in the factory's output.
  const auto contentParts = childrenOf(dataParts[1]);
  const DerElement& ciphertext = contentParts[2];
  EXPECT_EQ(ciphertext.tag, 0x80);
  // Splits after 10 bytes, so the ciphertext must be at least that long; for example, 48 bytes
  // become segments of 10 and 38.
  const Bytes first(ciphertext.content, ciphertext.content + 10);
  const Bytes rest(ciphertext.content + 10, ciphertext.content + ciphertext.contentLength);
  // An empty element with tag 0x05 sits between the two OCTET STRING segments, and the test
  // expects the parse to succeed with it present.
  const Bytes segmented = tlv(0xA0, concat({tlv(0x04, first), tlv(0x05, {}), tlv(0x04, rest)}));
  const Bytes encryptedContent = sequence({whole(contentParts[0]), whole(contentParts[1]), segmented});
  return sequence({whole(top[0]), tlv(0xA0, sequence({whole(dataParts[0]), encryptedContent}))});
}

tests::PfxOptions noMac() {
  tests::PfxOptions options;
  // With no MAC, the PFX ends after the authenticated safe, which is the same shape pfxOf writes
  // back.
  options.mac = tests::MacHash::None;
  options.iterations = 10;
  return options;
}

TEST(Pkcs12Structure, SegmentedCiphertextIsJoined) {
  const Bytes pfx = tests::makePfx(ecCertificate(), {}, noMac());
  auto entries = contentInfosOf(pfx);
  // The first of the two entries is the encrypted certificate part that gets rewritten.
  ASSERT_EQ(entries.size(), 2u);
  entries[0] = withSegmentedCiphertext(entries[0]);  // the encrypted certificate part
  P12ParseResult result;
  const Bytes rebuilt = pfxOf(entries);
  ASSERT_TRUE(pkcs12CompatParse(rebuilt.data(), rebuilt.size(), "correct horse", result));
  EXPECT_EQ(result.certificate, ecCertificate().der());
}

TEST(Pkcs12Structure, UnknownAndBrokenEntriesAreSkipped) {
  const Bytes pfx = tests::makePfx(ecCertificate(), {}, noMac());
  auto entries = contentInfosOf(pfx);
  const Bytes envelopedData = sequence({fromHex("06 09 2A 86 48 86 F7 0D 01 07 03"), tlv(0xA0, sequence({}))});
  const Bytes notAnOid = sequence({fromHex("02 01 01"), tlv(0xA0, sequence({}))});
  const Bytes dataWithoutExplicit = sequence({kDataOid, tlv(0x04, {})});
  const Bytes tooShort = sequence({kDataOid});
  // Five malformed entries go in front of the real ones: an unknown content OID, an INTEGER where
  // the OID belongs, data without the [0] wrapper, a ContentInfo holding only its OID, and a bare
  // OCTET STRING. The parse must pass over each one and still reach the certificate.
  entries.insert(entries.begin(), {envelopedData, notAnOid, dataWithoutExplicit, tooShort, fromHex("04 00")});
  const Bytes rebuilt = pfxOf(entries);
  P12ParseResult result;
  ASSERT_TRUE(pkcs12CompatParse(rebuilt.data(), rebuilt.size(), "correct horse", result));
  EXPECT_EQ(result.certificate, ecCertificate().der());
}

TEST(Pkcs12Structure, PfxWithoutVersionIsRead) {
  const Bytes pfx = tests::makePfx(ecCertificate(), {}, noMac());
  DerElement root;
  ASSERT_TRUE(derReadTlv(pfx.data(), pfx.size(), root));
  // Keeps only the authenticated safe and drops the version.
  const Bytes withoutVersion = sequence({whole(childrenOf(root)[1])});
  P12ParseResult result;
  // A single child is too few for a PFX.
  EXPECT_FALSE(pkcs12CompatParse(withoutVersion.data(), withoutVersion.size(), "correct horse", result));
  // Two children, with the authenticated safe first and an empty SEQUENCE second; this is expected
  // to parse, so a version is not required.
  const Bytes authSafeAndMac = sequence({whole(childrenOf(root)[1]), sequence({})});
  EXPECT_TRUE(pkcs12CompatParse(authSafeAndMac.data(), authSafeAndMac.size(), "correct horse", result));
}

}  // namespace
