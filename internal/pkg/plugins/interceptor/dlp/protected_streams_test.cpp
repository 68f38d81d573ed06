#include "internal/pkg/plugins/interceptor/dlp/protected_streams.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/pkg/plugins/interceptor/dlp/dlp_test_support.h"

namespace orvane::dlp {
namespace {

using namespace testsupport;
using interceptor::SeekCurrent;
using interceptor::SeekEnd;
using interceptor::SeekStart;

constexpr int64_t kHead = 600;  // the stand-in's header length

class ProtectedStreams : public BoundSdk {
 protected:
  // Gives the protected form of `plain` by draining an encrypting reader. It closes the stream
  // before returning, so no header of its own stays alive to disturb tests that count them.
  std::string Protect(const std::string& plain) {
    auto enc = sdk_->Encrypt(std::make_unique<MemStream>(Mem(plain)));
    EXPECT_TRUE(enc);
    std::string out = ReadAll(**enc).value();
    (*enc)->Close();
    return out;
  }
};

TEST_F(ProtectedStreams, EncryptingReaderServesTheHeaderBeforeTouchingTheSource) {
  auto src = Mem(Plaintext(1000));
  auto enc = sdk_->Encrypt(std::make_unique<MemStream>(src));
  ASSERT_TRUE(enc);
  std::vector<char> small(250);
  std::string got;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ((*enc)->Read(small).value(), 250u);
    got.append(small.data(), 250);
  }
  // 500 of the 600 header bytes are out, so the source must still be untouched.
  EXPECT_EQ(src->reads, 0);
  // The rest of the header and the first data in one call.
  ASSERT_EQ((*enc)->Read(small).value(), 250u);
  got.append(small.data(), 250);
  // This call took the last 100 header bytes and 150 bytes of data. The source has no read limit
  // here, so one inner read was enough.
  EXPECT_EQ(src->reads, 1);
  EXPECT_EQ(got.substr(0, 8), "XGFAKE01");
  (*enc)->Close();
}

TEST_F(ProtectedStreams, EmptySourceGivesExactlyTheHeader) {
  std::string out = Protect("");
  EXPECT_EQ(out.size(), static_cast<size_t>(kHead));
  EXPECT_EQ(out.substr(0, 8), "XGFAKE01");
  // The sizes lie around the header length and well beyond it. The output grows by exactly the
  // plaintext length, with no padding: 1 byte gives 601.
  for (size_t n : {1u, 599u, 601u, 4096u}) EXPECT_EQ(Protect(Plaintext(n)).size(), kHead + n);
}

TEST_F(ProtectedStreams, ShortSourceReadsStillFillTheBufferAtTheRightOffsets) {
  const std::string plain = Plaintext(10000);
  auto src = Mem(plain);
  // The limit does not divide the buffer evenly. The first Read needs 4096 - 600 = 3496 data
  // bytes, which takes 94 source reads of 37 and one of 18, each encrypted at its own offset.
  src->maxRead = 37;
  auto enc = sdk_->Encrypt(std::make_unique<MemStream>(src));
  ASSERT_TRUE(enc);
  std::vector<char> buf(4096);
  ASSERT_EQ((*enc)->Read(buf).value(), 4096u);  // filled as far as the data reaches
  std::string out(buf.data(), 4096);
  out += ReadAll(**enc, 1234).value();
  (*enc)->Close();
  auto dec = sdk_->Decrypt(std::make_unique<MemStream>(Mem(out)));
  ASSERT_TRUE(dec);
  // Decrypting in steps of 10 shows that the chunk sizes used for encrypting leave no trace in the
  // result.
  EXPECT_TRUE(ReadAll(**dec, 10).value() == plain);
  (*dec)->Close();
}

TEST_F(ProtectedStreams, SeekingBackRepeatsTheSameBytes) {
  const std::string plain = Plaintext(3000);
  auto enc = sdk_->Encrypt(std::make_unique<MemStream>(Mem(plain)));
  ASSERT_TRUE(enc);
  std::string first = ReadAll(**enc, 500).value();
  // The targets are the start, a place inside the header, the first data byte and a place within
  // the data. Each round reads to the end again, so every seek goes backwards from 3600.
  for (int64_t to : {int64_t{0}, int64_t{250}, kHead, kHead + 1234}) {
    SCOPED_TRACE(to);
    ASSERT_EQ((*enc)->Seek(to, SeekStart).value(), to);
    EXPECT_TRUE(ReadAll(**enc, 77).value() == first.substr(static_cast<size_t>(to)));
  }
  (*enc)->Close();

  auto src = Mem(Protect(plain));
  auto dec = sdk_->Decrypt(std::make_unique<MemStream>(src));
  ASSERT_TRUE(dec);
  std::vector<char> buf(200);
  ASSERT_EQ((*dec)->Read(buf).value(), 200u);
  ASSERT_EQ((*dec)->Seek(100, SeekStart).value(), 100);
  // The read had left the source at 800; plaintext position 100 lies at 700 there.
  EXPECT_EQ(src->pos, kHead + 100);
  EXPECT_TRUE(ReadAll(**dec).value() == plain.substr(100));
  (*dec)->Close();
}

TEST_F(ProtectedStreams, SeeksForwardOrRelativeFailAndKeepThePosition) {
  const std::string plain = Plaintext(2000);
  auto encSrc = Mem(plain);
  auto enc = sdk_->Encrypt(std::make_unique<MemStream>(encSrc));
  auto decSrc = Mem(Protect(plain));
  auto dec = sdk_->Decrypt(std::make_unique<MemStream>(decSrc));
  auto dst = Mem();
  auto w = sdk_->EncryptWriter(std::make_unique<MemStream>(dst));
  ASSERT_TRUE(enc && dec && w);
  std::vector<char> buf(700);
  ASSERT_EQ((*enc)->Read(buf).value(), 700u);  // output position 700
  ASSERT_EQ((*dec)->Read(buf).value(), 700u);  // plaintext position 700
  ASSERT_TRUE((*w)->Write(std::span<const char>(plain.data(), 700)));  // destination 1300

  // Each case sets either reader or writer and leaves the other null. The offset 701 is one past
  // where each stream stands, the nearest target that must be refused.
  struct Case {
    interceptor::ReadSeekCloser* reader;
    interceptor::WriteSeekCloser* writer;
    int64_t offset;
    int whence;
    std::string error;
  } cases[] = {
      {enc->get(), nullptr, 701, SeekStart, "unspported to set advanded offset"},
      {enc->get(), nullptr, 0, SeekCurrent, "unspported seek mode '1'"},
      {enc->get(), nullptr, 0, SeekEnd, "unspported seek mode '2'"},
      {enc->get(), nullptr, -1, SeekStart, "invalid offset '-1'"},
      {dec->get(), nullptr, 701, SeekStart, "unspported to set advanded offset: decrypt, current: 700, new: 701"},
      {dec->get(), nullptr, 5, SeekCurrent, "unspported seek mode '1'"},
      {dec->get(), nullptr, -3, SeekStart, "invalid offset '-3'"},
      {nullptr, w->get(), 701, SeekStart, "unspported to set advanded offset: encrypt, current: 1300, new: 1301"},
      {nullptr, w->get(), 0, SeekEnd, "unspported seek mode '2'"},
      // A negative plaintext position would land inside the header.
      {nullptr, w->get(), -5, SeekStart, "invalid offset '-5'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = c.reader ? c.reader->Seek(c.offset, c.whence) : c.writer->Seek(c.offset, c.whence);
    ASSERT_FALSE(r);
    // Messages are compared in full, so a change of wording in the streams has to be made here
    // too. The writer reports destination positions: 701 + 600 = 1301.
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // Nothing moved: each stream goes on where it stood.
  EXPECT_EQ(encSrc->pos, 100);
  EXPECT_EQ(decSrc->pos, kHead + 700);
  EXPECT_EQ(dst->pos, kHead + 700);
  std::string rest = ReadAll(**dec).value();
  EXPECT_TRUE(rest == plain.substr(700));
  (*enc)->Close();
  (*dec)->Close();
  (*w)->Close();
}

TEST_F(ProtectedStreams, WriterSeeksInPlaintextAndAnswersInDestinationPositions) {
  const std::string plain = Plaintext(3000);
  auto dst = Mem();
  auto w = sdk_->EncryptWriter(std::make_unique<MemStream>(dst));
  ASSERT_TRUE(w);
  EXPECT_EQ(dst->data.size(), static_cast<size_t>(kHead));  // the header is there before any data

  // A first attempt writes garbage, then the caller starts the data over.
  ASSERT_TRUE((*w)->Write(std::string(1500, 'z')));
  // The answer is 600 and not 0, because the data starts behind the header.
  ASSERT_EQ((*w)->Seek(0, SeekStart).value(), kHead);
  ASSERT_TRUE((*w)->Write(std::span<const char>(plain.data(), 1000)));
  ASSERT_EQ((*w)->Seek(400, SeekStart).value(), kHead + 400);
  // The second seek goes back over good data, so bytes 400 to 999 are written twice and must come
  // out the same. The last write ends at 600 + 3000 = 3600, past the 2100 where the garbage ended,
  // so none of it remains.
  ASSERT_TRUE((*w)->Write(std::span<const char>(plain.data() + 400, 2600)));
  // An Error tests true when it holds a failure, so false here means the close succeeded.
  ASSERT_FALSE((*w)->Close());
  EXPECT_EQ(dst->closes, 1);

  auto dec = sdk_->Decrypt(std::make_unique<MemStream>(Mem(dst->data)));
  ASSERT_TRUE(dec);
  EXPECT_TRUE(ReadAll(**dec).value() == plain);
  (*dec)->Close();
}

TEST_F(ProtectedStreams, WriterLeavesTheCallersBufferAlone) {
  auto w = sdk_->EncryptWriter(std::make_unique<MemStream>(Mem()));
  ASSERT_TRUE(w);
  const std::string plain = "keep me as I am";
  std::string buf = plain;
  ASSERT_EQ((*w)->Write(buf).value(), buf.size());
  // Encryption works in place, so this would fail if the writer passed the caller's bytes to the
  // library directly.
  EXPECT_EQ(buf, plain);
  (*w)->Close();
}

TEST_F(ProtectedStreams, LibraryFailureStopsTheStreamUntilItIsRepositioned) {
  const std::string plain = Plaintext(5000);
  auto enc = sdk_->Encrypt(std::make_unique<MemStream>(Mem(plain)));
  ASSERT_TRUE(enc);
  std::vector<char> buf(1000);
  // 600 header bytes and 400 bytes of data, which leaves the source at 400.
  ASSERT_EQ((*enc)->Read(buf).value(), 1000u);
  std::string out(buf.data(), 1000);

  fake_.SetCode("XG_EncryptBuffer", 100);
  // No byte reached the buffer before the failure, so the error comes back from this call and not
  // the next one.
  auto failed = (*enc)->Read(buf);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "errcode: 100 - 数据加解密失败");
  fake_.SetCode("XG_EncryptBuffer", 0);
  // The failed bytes left the source unencrypted: carrying on would encrypt
  // what follows at the wrong offsets.
  EXPECT_FALSE((*enc)->Read(buf));
  // The position never moved past 1000, so seeking to it is not a forward seek. It takes the
  // source back from 1400 to 400 and lets reading resume.
  ASSERT_EQ((*enc)->Seek(1000, SeekStart).value(), 1000);
  out += ReadAll(**enc).value();
  (*enc)->Close();

  auto dec = sdk_->Decrypt(std::make_unique<MemStream>(Mem(out)));
  ASSERT_TRUE(dec);
  fake_.SetCode("XG_DecryptBuffer", 101);
  EXPECT_EQ((*dec)->Read(buf).error().Message(), "errcode: 101 - 加解密参数错误");
  fake_.SetCode("XG_DecryptBuffer", 0);
  EXPECT_FALSE((*dec)->Read(buf));
  // The failure hit the first read, so the plaintext position is still 0 and the seek returns the
  // source to just behind the header.
  ASSERT_EQ((*dec)->Seek(0, SeekStart).value(), 0);
  EXPECT_TRUE(ReadAll(**dec).value() == plain);
  (*dec)->Close();
}

TEST_F(ProtectedStreams, SourceErrorAfterDataComesWithTheNextRead) {
  const std::string plain = Plaintext(3000);
  auto src = Mem(plain);
  src->maxRead = 100;
  // Calls count from 0, so the third source read fails, and only that one.
  src->failReadAt = 2;
  auto enc = sdk_->Encrypt(std::make_unique<MemStream>(src));
  ASSERT_TRUE(enc);
  std::vector<char> buf(1000);
  // Header, then two reads of data, then the failure: the data is kept.
  ASSERT_EQ((*enc)->Read(buf).value(), 800u);
  // The stored error is handed out without touching the source, which is why the failure shows up
  // here although the injected call is already past.
  auto next = (*enc)->Read(buf);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().Message(), "injected read failure");
  // A one-off source failure loses nothing: reading goes on at its place.
  std::string rest = ReadAll(**enc).value();
  // The 200 data bytes delivered with the header are not repeated, leaving 2800.
  EXPECT_EQ(rest.size(), plain.size() - 200);
  (*enc)->Close();
}

TEST_F(ProtectedStreams, CloseFreesTheHeaderAndClosesTheInnerStream) {
  auto src = Mem(Protect("abc"));
  auto dec = sdk_->Decrypt(std::make_unique<MemStream>(src));
  ASSERT_TRUE(dec);
  // The header used by Protect is already freed, so the one counted here belongs to dec.
  EXPECT_EQ(fake_.LiveHeaders(), 1);
  EXPECT_FALSE((*dec)->Close());
  EXPECT_EQ(fake_.LiveHeaders(), 0);
  EXPECT_TRUE(src->closed);
  // Closing again reaches only the inner stream, which reports it.
  EXPECT_TRUE((*dec)->Close());
  // The second Close adds no call, since the handle was cleared by the first.
  EXPECT_EQ(fake_.CallsOf("XG_DeleteHeader").size(), 2u);  // one from Protect, one here

  // A stream dropped without Close still gives its header back.
  {
    auto enc = sdk_->Encrypt(std::make_unique<MemStream>(Mem("x")));
    ASSERT_TRUE(enc);
    EXPECT_EQ(fake_.LiveHeaders(), 1);
  }
  // Leaving the block destroyed the stream, and its destructor freed the header.
  EXPECT_EQ(fake_.LiveHeaders(), 0);
}

}  // namespace
}  // namespace orvane::dlp
