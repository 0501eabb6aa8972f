// Hash sessions: digests against OpenSSL and a published SM2 example, the
// size rule, the reuse and invalidation of handles, argument refusals and
// a close racing a running update.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <skf.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "device/device_registry.h"
#include "platform/named_mutex.h"
#include "sessions/hash.h"
#include "unit/engines_vectors.h"

namespace skf {
namespace {

Bytes Text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Gives the expected value the session digests are compared with. The buffer starts at OpenSSL's
// maximum digest size and is cut to the length written back, so SHA-1 yields 20 bytes and the
// other two 32.
Bytes OpenSslDigest(const EVP_MD *md, const Bytes &data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr), 1);
  out.resize(len);
  return out;
}

// An id without a case of its own falls through to SM3, so a table row with a new algorithm needs
// a case here or it is compared with the wrong digest.
const EVP_MD *MdOf(ULONG alg) {
  switch (alg) {
    case SGD_SHA1: return EVP_sha1();
    case SGD_SHA256: return EVP_sha256();
    default: return EVP_sm3();
  }
}

// The GB/T 32918.5 signature example: public key, identity, message and
// e = SM3(Z || message).
struct IdentityExample {
  ECCPUBLICKEYBLOB key{};
  Bytes id = HexBytes("31323334353637383132333435363738");
  Bytes msg = Text("message digest");
  Bytes e = HexBytes("f0b43e94ba45accaace692ed534382eb17e6ab5a19ce7b31f4486fdfc0d28640");
  IdentityExample() {
    key.BitLen = 256;
    Bytes x = HexBytes("09f9df311e5421a150dd7d161e4bc5c672179fad1833fc076bb08ff356f35020");
    Bytes y = HexBytes("ccea490ce26775a52dc6ea718cc1aa600aed05fbf35e084a6632f6072da9ad13");
    // Each coordinate is right-aligned in its 64-byte field: the 256-bit value fills bytes 32 to
    // 63 and the leading half stays zero from key{}. Byte 63 is therefore the least significant
    // one, which the off-curve tests flip.
    std::memcpy(key.XCoordinate + 32, x.data(), 32);
    std::memcpy(key.YCoordinate + 32, y.data(), 32);
  }
};

// The device and hash registries outlive a single test, so both are emptied before and after each
// one; tests that expect an empty hash registry rely on this. Each test starts with one registered
// device, dev_.
class HashSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DeviceRegistry().Clear();
    HashRegistry().Clear();
    // A name of this process only, so parallel test processes do not share an API lock.
    ASSERT_EQ(DeviceAdd(7, "hash-test-" + std::to_string(getpid()), &dev_), SAR_OK);
  }
  void TearDown() override {
    HashRegistry().Clear();
    DeviceRegistry().Clear();
  }

  // h goes in as null, so Init has no session to reuse and makes a new one. Without an id the
  // length passed is 0, which Init accepts even when a key is given.
  HANDLE Open(ULONG alg, ECCPUBLICKEYBLOB *key = nullptr, Bytes *id = nullptr) {
    HANDLE h = nullptr;
    EXPECT_EQ(SKF_DigestInit(dev_, alg, key, id ? id->data() : nullptr, id ? ULONG(id->size()) : 0, &h), SAR_OK);
    return h;
  }
  static Bytes Final(HANDLE h) {
    // 64 bytes is more than the largest digest here needs. len carries the capacity in and the
    // digest size out, so the result is cut to the real length.
    Bytes out(64);
    ULONG len = ULONG(out.size());
    EXPECT_EQ(SKF_DigestFinal(h, out.data(), &len), SAR_OK);
    out.resize(len);
    return out;
  }
  // Data must not be empty: SKF_Digest refuses a zero length. The digest of an empty message goes
  // through Final instead.
  static Bytes OneShot(HANDLE h, Bytes data) {
    Bytes out(64);
    ULONG len = ULONG(out.size());
    EXPECT_EQ(SKF_Digest(h, data.data(), ULONG(data.size()), out.data(), &len), SAR_OK);
    out.resize(len);
    return out;
  }
  // Absorbs data in pieces of the given size, then finishes.
  static Bytes Streamed(HANDLE h, Bytes data, size_t piece) {
    // The last piece is whatever is left: 1000 bytes in pieces of 63 make 15 full updates and one
    // of 55. Empty data skips the loop, so no zero-length update is sent.
    for (size_t at = 0; at < data.size(); at += piece) {
      EXPECT_EQ(SKF_DigestUpdate(h, data.data() + at, ULONG(std::min(piece, data.size() - at))), SAR_OK);
    }
    return Final(h);
  }
  // The probe absorbs a byte when the session is open, so call it after the last digest that
  // matters.
  static bool Live(HANDLE h) {
    BYTE b = 0;
    return SKF_DigestUpdate(h, &b, 1) == SAR_OK;
  }

  DEVHANDLE dev_ = nullptr;
};

TEST_F(HashSessionTest, DigestsMatchOpenSslOneShotAndStreamed) {
  Bytes long_msg(1000);
  // The 1000 bytes are 15 blocks of 64 and a rest of 40, so the long cases cover both whole blocks
  // and a partial last one.
  for (size_t i = 0; i < long_msg.size(); ++i) long_msg[i] = uint8_t(i * 7 + 1);
  struct Case {
    const char *label;
    ULONG alg;
    Bytes data;
  } cases[] = {
      {"SM3 abc", SGD_SM3, Text("abc")},
      {"SM3 1000 bytes", SGD_SM3, long_msg},
      {"SHA-1 abc", SGD_SHA1, Text("abc")},
      {"SHA-1 1000 bytes", SGD_SHA1, long_msg},
      {"SHA-256 abc", SGD_SHA256, Text("abc")},
      {"SHA-256 1000 bytes", SGD_SHA256, long_msg},
  };
  for (const Case &c : cases) {
    Bytes expected = OpenSslDigest(MdOf(c.alg), c.data);
    EXPECT_EQ(OneShot(Open(c.alg), c.data), expected) << c.label;
    // The sizes sit around the 64-byte block of these hashes: byte by byte, one short of a block,
    // exactly one, and one over. Carrying bytes between updates wrongly would change the digest.
    for (size_t piece : {1, 63, 64, 65}) EXPECT_EQ(Streamed(Open(c.alg), c.data, piece), expected) << c.label << " in " << piece;
    // The digest of the empty message is Init followed by Final.
    EXPECT_EQ(Final(Open(c.alg)), OpenSslDigest(MdOf(c.alg), {})) << c.label;
  }
}

TEST_F(HashSessionTest, Sm3WithIdentityYieldsTheSignatureDigest) {
  IdentityExample ex;
  EXPECT_EQ(OneShot(Open(SGD_SM3, &ex.key, &ex.id), ex.msg), ex.e);
  // Pieces of 5 split the 14-byte message into 5, 5 and 4, so the identity part must be in place
  // before the first update and not be added again by later ones.
  EXPECT_EQ(Streamed(Open(SGD_SM3, &ex.key, &ex.id), ex.msg, 5), ex.e);
  // Without an identity the key is ignored: plain SM3.
  EXPECT_EQ(OneShot(Open(SGD_SM3, &ex.key), ex.msg), OpenSslDigest(EVP_sm3(), ex.msg));
}

// A null output asks for the size and succeeds; a buffer one byte short is refused, with the
// needed size written back. Neither may touch the session, which the closing Final proves.
TEST_F(HashSessionTest, SizeRuleLeavesTheSessionUnchanged) {
  struct Case {
    const char *label;
    ULONG alg;
    ULONG needed;
  } cases[] = {{"SM3", SGD_SM3, 32}, {"SHA-1", SGD_SHA1, 20}, {"SHA-256", SGD_SHA256, 32}};
  Bytes data = Text("some data");
  for (const Case &c : cases) {
    HANDLE h = Open(c.alg);
    ASSERT_EQ(SKF_DigestUpdate(h, data.data(), ULONG(data.size())), SAR_OK);
    ULONG len = 0;
    EXPECT_EQ(SKF_DigestFinal(h, nullptr, &len), SAR_OK) << c.label;
    EXPECT_EQ(len, c.needed) << c.label;
    Bytes out(64, 0xEE);
    len = c.needed - 1;
    EXPECT_EQ(SKF_DigestFinal(h, out.data(), &len), SAR_BUFFER_TOO_SMALL) << c.label;
    EXPECT_EQ(len, c.needed) << c.label;
    // The refused call has set len to the needed size, so it must be made short again. Had this
    // SKF_Digest absorbed its data before checking the size, the last Final would cover the data
    // twice.
    len = c.needed - 1;
    EXPECT_EQ(SKF_Digest(h, data.data(), ULONG(data.size()), out.data(), &len), SAR_BUFFER_TOO_SMALL) << c.label;
    EXPECT_EQ(out, Bytes(64, 0xEE)) << c.label;
    // Nothing was absorbed or finished by the size answers.
    EXPECT_EQ(Final(h), OpenSslDigest(MdOf(c.alg), data)) << c.label;
  }
}

TEST_F(HashSessionTest, InitReusesOrClosesTheNamedSession) {
  struct Case {
    const char *label;
    ULONG first, second;
    ULONG rc;
    bool reused;
  } cases[] = {
      {"same algorithm reuses and resets", SGD_SHA1, SGD_SHA1, SAR_OK, true},
      {"SM3 reused", SGD_SM3, SGD_SM3, SAR_OK, true},
      {"other algorithm closes", SGD_SHA1, SGD_SM3, SAR_INVALIDPARAMERR, false},
      {"unsupported algorithm closes", SGD_SHA256, 8, SAR_INVALIDPARAMERR, false},
  };
  Bytes data = Text("abc");
  for (const Case &c : cases) {
    HANDLE old = Open(c.first);
    // Leaves "abc" in the session, so a reuse without a reset would give the digest of "abcabc"
    // below.
    ASSERT_EQ(SKF_DigestUpdate(old, data.data(), 3), SAR_OK);
    HANDLE h = old;
    EXPECT_EQ(SKF_DigestInit(dev_, c.second, nullptr, nullptr, 0, &h), c.rc) << c.label;
    EXPECT_EQ(h, old) << c.label << ": the same handle, or *phHash left as it was";
    if (c.reused) {
      EXPECT_EQ(OneShot(h, data), OpenSslDigest(MdOf(c.first), data)) << c.label << ": reset";
    }
    // Comes last because Live absorbs a byte. For the reused rows it also shows that finishing a
    // digest leaves the handle open.
    EXPECT_EQ(Live(old), c.reused) << c.label;
  }
  // A value that names no session gets a new one.
  HANDLE stale = reinterpret_cast<HANDLE>(&data);
  EXPECT_EQ(SKF_DigestInit(dev_, SGD_SM3, nullptr, nullptr, 0, &stale), SAR_OK);
  EXPECT_NE(stale, reinterpret_cast<HANDLE>(&data));
}

TEST_F(HashSessionTest, InitRefusalsCreateNoSession) {
  IdentityExample ex;
  ECCPUBLICKEYBLOB wide = ex.key;
  wide.BitLen = 264;  // 33-byte coordinates
  ECCPUBLICKEYBLOB off_curve = ex.key;
  // For a given x, the curve holds just y and its negative, so changing the lowest bit of y leaves
  // the curve.
  off_curve.YCoordinate[63] ^= 1;
  // One byte over the limit. SM2 stores the identity length in bits in a 16-bit field: 8191 bytes
  // are 65528 bits and fit, 8192 bytes are 65536 and do not.
  Bytes long_id(8192, 'a');
  int not_a_device = 0;
  HANDLE h = nullptr;
  struct Case {
    const char *label;
    DEVHANDLE dev;
    ULONG alg;
    ECCPUBLICKEYBLOB *key;
    Bytes *id;
    ULONG id_len;
    HANDLE *out;
    ULONG rc;
  } cases[] = {
      {"null device", nullptr, SGD_SM3, nullptr, nullptr, 0, &h, SAR_INVALIDPARAMERR},
      {"unregistered device", &not_a_device, SGD_SM3, nullptr, nullptr, 0, &h, SAR_INVALIDPARAMERR},
      {"null handle out", dev_, SGD_SM3, nullptr, nullptr, 0, nullptr, SAR_INVALIDPARAMERR},
      {"unsupported algorithm", dev_, 3, nullptr, nullptr, 0, &h, SAR_INVALIDPARAMERR},
      {"identity without key", dev_, SGD_SM3, nullptr, &ex.id, 16, &h, SAR_INVALIDPARAMERR},
      {"length without identity", dev_, SGD_SM3, &ex.key, nullptr, 16, &h, SAR_INVALIDPARAMERR},
      {"coordinates over 32 bytes", dev_, SGD_SM3, &wide, &ex.id, 16, &h, SAR_INVALIDPARAMERR},
      {"identity over 8191 bytes", dev_, SGD_SM3, &ex.key, &long_id, 8192, &h, SAR_INVALIDPARAMERR},
      {"key off the curve", dev_, SGD_SM3, &off_curve, &ex.id, 16, &h, SAR_UNKNOWNERR},
  };
  for (const Case &c : cases) {
    h = nullptr;
    EXPECT_EQ(SKF_DigestInit(c.dev, c.alg, c.key, c.id ? c.id->data() : nullptr, c.id_len, c.out), c.rc) << c.label;
    EXPECT_EQ(h, nullptr) << c.label;
    // A null h alone would not reveal a session that was registered and then left behind when a
    // later step, such as the key check, failed.
    EXPECT_TRUE(HashRegistry().Empty()) << c.label;
  }
}

TEST_F(HashSessionTest, IdentityFailureClosesAReusedSession) {
  IdentityExample ex;
  ex.key.XCoordinate[63] ^= 1;  // off the curve
  HANDLE h = Open(SGD_SM3);
  HANDLE old = h;
  // h names an open session of the same algorithm, so Init takes the reuse path before the
  // identity fails. The caller's handle value stays, but the session behind it is closed.
  EXPECT_NE(SKF_DigestInit(dev_, SGD_SM3, &ex.key, ex.id.data(), ULONG(ex.id.size()), &h), SAR_OK);
  EXPECT_EQ(h, old);
  EXPECT_FALSE(Live(old));
}

TEST_F(HashSessionTest, SessionCallsRefuseBadArguments) {
  HANDLE h = Open(SGD_SHA256);
  int never_returned = 0;
  HANDLE foreign = &never_returned;
  BYTE data[4] = {1, 2, 3, 4};
  BYTE out[32];
  ULONG len = sizeof out;
  // The calls run in order while the table is being built; the loop just judges the saved codes.
  // Except in the null-length rows, len starts at 32, enough for SHA-256, so a refusal comes from
  // the argument the label names.
  struct Case {
    const char *label;
    ULONG rc;
  } cases[] = {
      {"Digest, foreign handle", SKF_Digest(foreign, data, 4, out, &len)},
      {"Update, foreign handle", SKF_DigestUpdate(foreign, data, 4)},
      {"Final, foreign handle", SKF_DigestFinal(foreign, out, &len)},
      {"Digest, null handle", SKF_Digest(nullptr, data, 4, out, &len)},
      {"Digest, null data", SKF_Digest(h, nullptr, 4, out, &len)},
      {"Digest, zero length", SKF_Digest(h, data, 0, out, &len)},
      {"Digest, null length out", SKF_Digest(h, data, 4, out, nullptr)},
      {"Update, null data", SKF_DigestUpdate(h, nullptr, 4)},
      {"Update, zero length", SKF_DigestUpdate(h, data, 0)},
      {"Final, null length out", SKF_DigestFinal(h, out, nullptr)},
  };
  for (const Case &c : cases) EXPECT_EQ(c.rc, SAR_INVALIDPARAMERR) << c.label;
  EXPECT_EQ(Final(h), OpenSslDigest(EVP_sha256(), {})) << "the refusals absorbed nothing";
}

TEST_F(HashSessionTest, SessionOutlivesItsDevice) {
  HANDLE h = Open(SGD_SM3);
  // The non-null result confirms that the device was registered until now, so the digest below
  // really runs without it.
  ASSERT_NE(DeviceRegistry().Remove(dev_), nullptr);
  EXPECT_EQ(OneShot(h, Text("abc")), OpenSslDigest(EVP_sm3(), Text("abc")));
}

TEST_F(HashSessionTest, RemoveAnswersByRegistryState) {
  int other = 0;
  // Must run before Open: the same unknown handle gets a different code once the registry holds a
  // session.
  EXPECT_EQ(HashEntryRemove(&other), SAR_UNKNOWNERR) << "no hash session at all";
  HANDLE h = Open(SGD_SM3);
  EXPECT_EQ(HashEntryRemove(&other), SAR_INVALIDPARAMERR);
  EXPECT_EQ(HashEntryRemove(h), SAR_OK);
  EXPECT_FALSE(Live(h));
}

// A thread's calls on one device reuse what they saw of it, but a device
// connected again under another name is locked under that name, and one no
// longer connected takes no lock. Each lock taken is one arrival at the
// device's machine-wide mutex.
TEST_F(HashSessionTest, InitLocksTheDeviceAsItIsNow) {
  // Has to equal the name SetUp registered, or the counts would come from a mutex that Init does
  // not use.
  const std::string first = "hash-test-" + std::to_string(getpid());
  const std::string second = first + "-again";
  auto arrivals = [](const std::string &device) {
    const std::string name = "Global\\" + DeviceLockName(kApiLockPrefix, device.c_str()) + "_EX";
    return platform::NamedMutex::Open(name, nullptr)->Arrivals();
  };
  // Lets this thread see the device before the baseline is read, so the next Open is counted as a
  // repeat call.
  Open(SGD_SM3);
  const uint32_t first_before = arrivals(first), second_before = arrivals(second);
  Open(SGD_SM3);
  EXPECT_EQ(arrivals(first), first_before + 1);
  DEVHANDLE same = nullptr;
  ASSERT_EQ(DeviceAdd(7, second, &same), SAR_OK);
  // The handle is the same under both names, so a lock remembered by handle alone would be the old
  // one. The counts below show that the next Open arrives at the second name and not at the first.
  ASSERT_EQ(same, dev_);
  Open(SGD_SM3);
  EXPECT_EQ(arrivals(first), first_before + 1);
  EXPECT_EQ(arrivals(second), second_before + 1);
  ASSERT_NE(DeviceRegistry().Remove(dev_), nullptr);
  HANDLE h = nullptr;
  EXPECT_EQ(SKF_DigestInit(dev_, SGD_SM3, nullptr, nullptr, 0, &h), SAR_INVALIDPARAMERR);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(arrivals(second), second_before + 1);
}

// Two threads updating one session whose device is gone (so no API lock
// orders them): the session's own mutex keeps the engine state whole.
TEST_F(HashSessionTest, ConcurrentUpdatesOnOneSessionAreSerialised) {
  for (ULONG alg : {SGD_SM3, SGD_SHA1}) {
    HANDLE h = Open(alg);
    ASSERT_NE(DeviceRegistry().Remove(dev_), nullptr);
    // Both threads send identical chunks, so the digest does not depend on how they interleave: it
    // covers 40 chunks of 32 KiB, 1310720 bytes. A lost or mixed-up update changes it.
    Bytes chunk(32 * 1024, 0xA5);
    constexpr int kPerThread = 20;
    std::atomic<int> ready{0};
    auto update = [&] {
      ++ready;
      while (ready < 2) std::this_thread::yield();  // both start together
      for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(SKF_DigestUpdate(h, chunk.data(), ULONG(chunk.size())), SAR_OK);
    };
    std::thread a(update), b(update);
    a.join();
    b.join();
    Bytes all;
    for (int i = 0; i < 2 * kPerThread; ++i) all.insert(all.end(), chunk.begin(), chunk.end());
    EXPECT_EQ(Final(h), OpenSslDigest(MdOf(alg), all)) << alg;
    // Puts back the device removed above, since the next pass needs it for Open.
    ASSERT_EQ(DeviceAdd(7, "hash-test-" + std::to_string(getpid()), &dev_), SAR_OK);
  }
}

// A close on one thread while another is inside SKF_DigestUpdate or
// SKF_DigestFinal on the same session: the running call finishes on a
// record that is still alive, later calls are refused.
TEST_F(HashSessionTest, CloseDuringUpdateFreesNothingInUse) {
  for (ULONG alg : {SGD_SM3, SGD_SHA256}) {
    HANDLE h = Open(alg);
    Bytes chunk(64 * 1024, 0x5A);
    std::atomic<int> updates{0};
    std::atomic<bool> refused{false};
    // The worker stops at the first refused update, which the close below brings about.
    std::thread worker([&] {
      while (!refused) {
        ULONG rc = SKF_DigestUpdate(h, chunk.data(), ULONG(chunk.size()));
        if (rc != SAR_OK) {
          EXPECT_EQ(rc, SAR_INVALIDPARAMERR);
          refused = true;
        }
        ++updates;
        ULONG len = 0;
        // With a null output this is a size query, so the session stays open for the next update.
        // Its result is not checked because the close may fall between the two calls.
        SKF_DigestFinal(h, nullptr, &len);
      }
    });
    while (updates < 3) std::this_thread::yield();
    // Succeeds even if the worker is inside a call at this moment; the close does not depend on
    // the session being idle.
    EXPECT_EQ(HashEntryRemove(h), SAR_OK);
    // The join comes before the end of the pass because the worker uses h, chunk and both atomics
    // by reference.
    worker.join();
    EXPECT_TRUE(refused);
  }
}

}  // namespace
}  // namespace skf
