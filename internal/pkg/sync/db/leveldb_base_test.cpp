/*
 * Checks the store layer against real LevelDB stores: key ranges, value encodings, paging, ordered
 * reads, id counters, transactions, and opening damaged or held directories. An Error converts to
 * true when it carries a failure, so ASSERT_FALSE around a store call means the call succeeded.
 * Most tests open a base, write through it and compare either decoded values or the exact stored
 * bytes. Where persistence matters, the base is closed and the same path opened again, because
 * what was held only in memory is gone by then. Faults are injected through the environment passed
 * in the open options.
 */
#include "internal/pkg/sync/db/leveldb_base.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/pkg/sync/db/db_test_util.h"
#include "internal/pkg/sync/records.h"

namespace orvane::sync::db {
namespace {

using testutil::DumpWithStockReader;
using testutil::FaultEnv;
using testutil::TempDir;

// The directory stays locked until the store is closed, so a test that reopens a path has to call
// Close on the earlier base first.
baseLevelDB mustOpen(const std::string& path, const OpenOptions& opts = {}) {
  auto b = newBaseLevelDb(path, "LevelDb", opts);
  if (!b) ADD_FAILURE() << b.error().Message();
  return std::move(*b);
}

// Folds a failure into the returned text, so one comparison covers both outcomes: a missing key
// reads as "<leveldb: not found>", which cannot be mistaken for a value stored here.
std::string rawOf(const baseLevelDB& b, std::string_view key) {
  std::string v;
  Error e = b.getRaw(key, &v);
  return e ? "<" + e.Message() + ">" : v;
}

TEST(PrefixTest, Successor) {
  // In "ab:" the last byte 0x3A becomes 0x3B, which is ";". In "ab\xff" the last byte cannot grow,
  // so it is dropped and "b" becomes "c". With nothing left to increase there is no upper bound,
  // hence nullopt.
  struct Case {
    std::string prefix;
    std::optional<std::string> want;
  } cases[] = {
      {"ab:", "ab;"},
      {"ab\xff", "ac"},
      {"a\xff\xff", "b"},
      {std::string("\x01\xff", 2), std::string("\x02", 1)},
      {"", std::nullopt},
      {"\xff\xff", std::nullopt},
      {"$dirty:", "$dirty;"},
  };
  for (const Case& c : cases) EXPECT_EQ(prefixSuccessor(c.prefix), c.want) << c.prefix;
  // The length is given because the literal starts with zero bytes, and a plain C string would end
  // at the first of them.
  EXPECT_EQ(BE8(3), std::string("\0\0\0\0\0\0\0\x03", 8));
  EXPECT_EQ(BE8(0x0102030405060708ULL), "\x01\x02\x03\x04\x05\x06\x07\x08");
  // Complementing 5 gives 0xFF in seven bytes and 0xFA in the last, so the top bit must survive
  // the conversion.
  EXPECT_EQ(BE8(~uint64_t{5}), "\xff\xff\xff\xff\xff\xff\xff\xfa");
}

TEST(PrefixTest, RangesCoverExactlyTheirKeys) {
  TempDir dir;
  baseLevelDB b = mustOpen(dir.sub("db"));
  // The keys sit on both sides of each range end: "ab" sorts before "ab:", "ab;x" just past its
  // successor "ab;", and "ac" is itself the successor of "ab\xff".
  for (std::string k : {"ab", "ab:1", "ab:10", "ab:\xff\xff", "ab;x", "aa", "ab\xff", "ab\xff\xff", "ac", "\xff",
                        "\xff\xff\x01"}) {
    ASSERT_FALSE(b.putRaw(k, "v"));
  }
  // Failures inside use EXPECT, since ASSERT returns without a value and cannot stand in a lambda
  // that returns one.
  auto keys = [&](std::string_view prefix) {
    std::vector<std::string> out;
    EXPECT_FALSE(b.walk(prefix, [&](std::string_view k, std::string_view) -> Error {
      out.emplace_back(k);
      return {};
    }));
    return out;
  };
  EXPECT_THAT(keys("ab:"), ::testing::ElementsAre("ab:1", "ab:10", "ab:\xff\xff"));
  // The range ends at "ac", which is stored but not listed, so the upper bound is exclusive.
  EXPECT_THAT(keys("ab\xff"), ::testing::ElementsAre("ab\xff", "ab\xff\xff"));
  EXPECT_THAT(keys("\xff"), ::testing::ElementsAre("\xff", "\xff\xff\x01")) << "runs to the end of the store";
  // The empty prefix has no successor either, so the walk covers all eleven keys.
  EXPECT_EQ(keys("").size(), 11u);

  ASSERT_FALSE(b.deleteWithPrefix("ab:"));
  // The deletion must stop at "ab;": its neighbours on both sides, "ab" and "ab;x", are still
  // there.
  EXPECT_THAT(keys("ab"), ::testing::ElementsAre("ab", "ab;x", "ab\xff", "ab\xff\xff"));
  b.Close();
}

TEST(CodecTest, ValueKinds) {
  TempDir dir;
  baseLevelDB b = mustOpen(dir.sub("db"));
  // The explicit length keeps the zero byte and all that follows it; 0xFF and 0x80 make the text
  // invalid UTF-8, which a raw value must survive.
  const std::string bytes("a\0b\xff\x80 z", 7);
  ASSERT_FALSE(b.putRaw("raw", bytes));
  std::string text;
  ASSERT_FALSE(b.getObject("raw", text));
  EXPECT_EQ(text, bytes) << "raw text reads back byte for byte";

  // Writing and reading a text are not symmetric: putObject encodes it as JSON, while getObject
  // into a std::string returns the stored bytes unparsed.
  ASSERT_FALSE(b.putObject("quoted", std::string("abc")));
  ASSERT_FALSE(b.getObject("quoted", text));
  EXPECT_EQ(text, "\"abc\"") << "a text written as JSON keeps its quotes";

  // This value does not fit a signed 64-bit integer, so a signed step on the way would show.
  ASSERT_FALSE(b.putRaw("n", BE8(0xFFFFFFFFFFFFFFFEULL)));
  uint64_t n = 0;
  ASSERT_FALSE(b.getObject("n", n));
  EXPECT_EQ(n, 0xFFFFFFFFFFFFFFFEULL);
  ASSERT_FALSE(b.putRaw("short", "1234"));
  EXPECT_TRUE(b.getObject("short", n)) << "a counter shorter than 8 bytes is corrupt";

  // Exact 64-bit integers, both signs, and a record embedded flat.
  SyncUploadTask t{"C:/a b.txt", "/remote/x", Upload{"h", "up", "", "bk", "ok", INT64_MAX, INT64_MIN, 1, 2}};
  ASSERT_FALSE(b.putObject("task", t));
  // Comparing the whole text pins the field names, their order and the embedding of Upload without
  // a nested object. The two sizes are beyond what a double holds exactly, so they show that
  // integers are not passed through floating point.
  EXPECT_EQ(rawOf(b, "task"),
            R"({"SourcePath":"C:/a b.txt","DestPath":"/remote/x","Hash":"h","S3UploadId":"up","Endpoint":"",)"
            R"("S3Bucket":"bk","ObjectKey":"ok","FileSize":9223372036854775807,"FinishSize":-9223372036854775808,)"
            R"("CreatedAt":1,"UpdatedAt":2})");
  Upload u;
  ASSERT_FALSE(b.getObject("task", u)) << "a record reads into a type holding a subset of its fields";
  EXPECT_EQ(u.FileSize, INT64_MAX);
  EXPECT_EQ(u.FinishSize, INT64_MIN);
  EXPECT_TRUE(u.IsValid());
  Metadata m;
  m.Path = "p";
  m.Inode = UINT64_MAX;
  ASSERT_FALSE(b.putObject("inode", m));
  // Cleared first, so that the inode checked below can only have come from the store.
  m = {};
  ASSERT_FALSE(b.getObject("inode", m));
  EXPECT_EQ(m.Inode, UINT64_MAX);

  // Missing keys and bad values leave the target alone.
  u = {};
  u.Hash = "keep";
  // A missing key fails before any decoding, while "bad" below fails in the decoder, which fills a
  // separate value and moves it into the target only on success. Both paths must leave "keep" in
  // place.
  Error e = b.getObject("missing", u);
  EXPECT_TRUE(e.SameAs(ErrNotFound)) << e.Message();
  EXPECT_EQ(u.Hash, "keep");
  ASSERT_FALSE(b.putRaw("bad", "{not json"));
  EXPECT_TRUE(b.getObject("bad", u));
  EXPECT_EQ(u.Hash, "keep");
  ASSERT_FALSE(b.putRaw("empty", ""));
  ASSERT_FALSE(b.getObject("empty", text));
  EXPECT_EQ(text, "") << "empty values are allowed";
  b.Close();
}

TEST(GetArraysTest, Paging) {
  TempDir dir;
  baseLevelDB b = mustOpen(dir.sub("db"));
  // Big-endian ids make key order equal numeric order; as decimal text, "10" would sort before "2"
  // and the expected pages would differ.
  for (uint64_t i = 1; i <= 10; ++i) ASSERT_FALSE(b.putObject("$e:" + BE8(i), Dirty{std::to_string(i), 0, 0}));
  // This key is exactly the successor of "$e:". Were the end of the range inclusive, decoding this
  // text as a Dirty would fail the unpaged reads.
  ASSERT_FALSE(b.putRaw("$e;", "not json, outside the range"));
  // Offset 8 leaves only two of the ten entries for a limit of 5, an offset past the end gives an
  // empty page without an error, limit 0 means no bound, and a negative offset counts as 0.
  struct Case {
    std::optional<query> q;
    std::vector<std::string> want;
  } cases[] = {
      {query{8, 5}, {"9", "10"}},
      {query{20, 5}, {}},
      {query{0, 0}, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}},
      {query{-3, 5}, {"1", "2", "3", "4", "5"}},
      {std::nullopt, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}},
  };
  for (const Case& c : cases) {
    std::vector<Dirty> got;
    ASSERT_FALSE(b.GetArrays("$e:", got, c.q));
    std::vector<std::string> paths;
    for (const Dirty& d : got) paths.push_back(d.Path);
    // The offset labels a failing case; -99 marks the one without paging and differs from the
    // offsets in the table.
    EXPECT_EQ(paths, c.want) << (c.q ? c.q->offset : -99);
  }

  // Skipped entries are not decoded; a bad one inside the page stops the walk
  // and keeps what came before it.
  ASSERT_FALSE(b.putRaw("$e:" + BE8(3), "garbage"));
  std::vector<Dirty> got;
  // Skipping three entries passes over the bad third one, so entries 4 and 5 are returned.
  EXPECT_FALSE(b.GetArrays("$e:", got, query{3, 2}));
  EXPECT_EQ(got.size(), 2u);
  got.clear();
  // Without an offset, entries 1 and 2 are appended before the third fails, so the call returns an
  // error and still leaves two results.
  EXPECT_TRUE(b.GetArrays("$e:", got));
  EXPECT_EQ(got.size(), 2u);

  std::vector<std::string> texts;
  ASSERT_FALSE(b.GetArrays("$e;", texts));
  EXPECT_THAT(texts, ::testing::ElementsAre("not json, outside the range"));
  b.Close();
}

// A walk's reader of other keys finds each key asked for, in order, out of
// order, missing or past the last one, and sees the store as the walk does:
// a key written during the walk is not there.
TEST(WalkAlongTest, ReaderFindsKeysInTheWalksView) {
  TempDir dir;
  baseLevelDB b = mustOpen(dir.sub("db"));
  // Id 4 is left out here so that it can be written during the walk, and ids 0 and 9 lie outside
  // the stored ones.
  for (int i : {1, 2, 3, 5, 8}) ASSERT_FALSE(b.putRaw("$b:" + BE8(i), "b" + std::to_string(i)));
  for (int i : {1, 2}) ASSERT_FALSE(b.putRaw("$a:" + BE8(i), "a" + std::to_string(i)));
  // Only a missing key becomes "-"; another failure shows its message and so cannot pass for a
  // missing key.
  auto read = [](baseLevelDB::orderedReader& r, int i) {
    std::string v;
    Error e = r.get("$b:" + BE8(i), &v);
    return e ? (e.SameAs(ErrNotFound) ? std::string("-") : e.Message()) : v;
  };
  std::vector<std::string> got;
  ASSERT_FALSE(b.walkAlong("$a:", "$a:", [&](std::string_view, std::string_view raw, baseLevelDB::orderedReader& r) {
    // The lookups run on the first entry only, so the list is filled once although the walk visits
    // two.
    if (raw == "a1") {
      EXPECT_FALSE(b.putRaw("$b:" + BE8(4), "written during the walk"));
      // 4 is missing because it was written after the view was taken. 3 after 5 needs a step back,
      // 9 runs off the end of the store, and 8 must then still be found from there.
      for (int i : {1, 2, 4, 5, 3, 9, 8, 0}) got.push_back(read(r, i));
    }
    return Error();
  }));
  EXPECT_THAT(got, ::testing::ElementsAre("b1", "b2", "-", "b5", "b3", "-", "b8", "-"));
  b.Close();
}

TEST(CounterTest, SlowAndFastAcrossReopen) {
  TempDir dir;
  const std::string path = dir.sub("db");
  {
    baseLevelDB b = mustOpen(path);
    for (uint64_t want : {1, 2, 3}) EXPECT_EQ(b.createUniqueIntegerSlow().value(), want);
    EXPECT_EQ(rawOf(b, "$unique-key-slow"), BE8(3));
    EXPECT_EQ(b.createUniqueIntegerFast().value(), 1u);
    // The stored number is the end of the block taken, not the last id handed out, so it does not
    // change for the next 4999 ids.
    EXPECT_EQ(rawOf(b, "$unique-key-fast"), BE8(5000));
    EXPECT_EQ(b.createUniqueIntegerFast().value(), 2u);
    b.Close();
  }
  {
    baseLevelDB b = mustOpen(path);
    // The new opening knows only the stored 5000, so it takes 5001 to 10000 and drops ids 3 to
    // 5000.
    EXPECT_EQ(b.createUniqueIntegerFast().value(), 5001u) << "the rest of the old block is never handed out";
    EXPECT_EQ(rawOf(b, "$unique-key-fast"), BE8(10000));
    EXPECT_EQ(b.createUniqueIntegerSlow().value(), 4u);
    // The set value counts as already used, so the next id is one above it.
    ASSERT_FALSE(b.setUniqueInteger("$unique-key-slow", 700));
    EXPECT_EQ(b.createUniqueIntegerSlow().value(), 701u);
    b.Close();
  }
}

TEST(CounterTest, ReservedBlockHandsOutTheSameIdsWithoutAWrite) {
  TempDir dir;
  const std::string path = dir.sub("db");
  {
    baseLevelDB b = mustOpen(path);
    ASSERT_FALSE(b.reserveUniqueIntegersFast());
    EXPECT_EQ(rawOf(b, "$unique-key-fast"), BE8(5000)) << "the block is stored when it is reserved";
    // Taken after the first reservation, whose own write must not count.
    const uint64_t writes = b.writeCount();
    ASSERT_FALSE(b.reserveUniqueIntegersFast());
    EXPECT_EQ(b.createUniqueIntegerFast().value(), 1u);
    EXPECT_EQ(b.createUniqueIntegerFast().value(), 2u);
    EXPECT_EQ(b.writeCount(), writes) << "a held block needs no write, for a second reservation or an id";
    b.Close();
  }
  {
    // A block reserved and never used is still never handed out again.
    baseLevelDB b = mustOpen(path);
    ASSERT_FALSE(b.reserveUniqueIntegersFast());
    b.Close();
  }
  baseLevelDB b = mustOpen(path);
  // The first opening took 1 to 5000 and the second reserved 5001 to 10000, so the third starts at
  // 10001.
  EXPECT_EQ(b.createUniqueIntegerFast().value(), 10001u);
  b.Close();
}

TEST(CounterTest, SecondBlockWithoutReopen) {
  TempDir dir;
  baseLevelDB b = mustOpen(dir.sub("db"));
  uint64_t last = 0;
  for (int i = 0; i < 5000; ++i) last = b.createUniqueIntegerFast().value();
  EXPECT_EQ(last, 5000u);
  // Handing out the last id of a block does not take the next one; that happens when id 5001 is
  // asked for.
  EXPECT_EQ(rawOf(b, "$unique-key-fast"), BE8(5000));
  EXPECT_EQ(b.createUniqueIntegerFast().value(), 5001u);
  EXPECT_EQ(rawOf(b, "$unique-key-fast"), BE8(10000));
  b.Close();
}

TEST(CounterTest, ConcurrentIdsAreUnique) {
  TempDir dir;
  baseLevelDB b = mustOpen(dir.sub("db"));
  baseLevelDB copy = b;  // copies share the counters
  // 6 times 3000 is 18000 fast ids, which spans four blocks, so threads also meet at the refills
  // and not just inside one block.
  constexpr int kThreads = 6, kFast = 3000, kSlow = 40;
  std::vector<std::vector<uint64_t>> fast(kThreads), slow(kThreads);
  {
    // Each thread appends to its own inner vector, so no lock is needed; the threads join at the
    // end of this scope, before the results are read.
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        baseLevelDB& mine = t % 2 ? b : copy;
        for (int i = 0; i < kFast; ++i) fast[t].push_back(mine.createUniqueIntegerFast().value());
        for (int i = 0; i < kSlow; ++i) slow[t].push_back(mine.createUniqueIntegerSlow().value());
      });
    }
  }
  std::set<uint64_t> f, s;
  for (int t = 0; t < kThreads; ++t) {
    f.insert(fast[t].begin(), fast[t].end());
    s.insert(slow[t].begin(), slow[t].end());
  }
  EXPECT_EQ(f.size(), size_t{kThreads * kFast});
  // 18000 distinct ids starting at 1 with 18000 as the largest leave no room for a gap.
  EXPECT_EQ(*f.rbegin(), uint64_t{kThreads * kFast}) << "no id skipped within one run";
  EXPECT_EQ(s.size(), size_t{kThreads * kSlow});
  EXPECT_EQ(*s.rbegin(), uint64_t{kThreads * kSlow});
  b.Close();
}

TEST(CounterTest, FailedRefillHandsOutNothing) {
  FaultEnv env;
  // The options keep a plain pointer to the environment, which therefore has to outlive every base
  // opened with it.
  OpenOptions opts{&env};
  {
    baseLevelDB b = mustOpen("/fault/db", opts);
    EXPECT_EQ(b.createUniqueIntegerFast().value(), 1u);
    b.Close();
  }
  {
    baseLevelDB b = mustOpen("/fault/db", opts);
    // A fresh opening holds no block, so the first fast id needs a write, and that write now
    // fails.
    env.FailAppendsFrom(1);
    EXPECT_FALSE(b.createUniqueIntegerFast().has_value());
    EXPECT_FALSE(b.createUniqueIntegerFast().has_value()) << "the next call tries the refill again";
    EXPECT_FALSE(b.createUniqueIntegerSlow().has_value());
    b.Close();
  }
  env.Disarm();
  baseLevelDB b = mustOpen("/fault/db", opts);
  // The end of the old block is still stored, so the failed refills used up no ids and the next
  // block starts at 5001.
  EXPECT_EQ(rawOf(b, "$unique-key-fast"), BE8(5000)) << "no partial state";
  EXPECT_EQ(b.createUniqueIntegerFast().value(), 5001u);
  b.Close();
}

TEST(TransactionTest, ReadsOwnWritesAndCommitsWhole) {
  TempDir dir;
  baseLevelDB b = mustOpen(dir.sub("db"));
  ASSERT_FALSE(b.putRaw("a", "1"));
  ASSERT_FALSE(b.putRaw("b", "2"));
  {
    // From here to Discard this thread holds the gate alone. The rawOf call below works because
    // reads do not pass the gate; a putRaw in its place would never return.
    Transaction tx = b.OpenTransaction();
    std::string v;
    ASSERT_FALSE(tx.Get("a", &v));
    EXPECT_EQ(v, "1");
    tx.Put("a", "10");
    tx.Delete("b");
    ASSERT_FALSE(baseLevelDB::putJsonTx(tx, "j", Dirty{"p", 1, 2}));
    ASSERT_FALSE(tx.Get("a", &v));
    EXPECT_EQ(v, "10") << "the transaction sees its own write";
    EXPECT_TRUE(tx.Get("b", &v).SameAs(ErrNotFound)) << "and its own delete";
    Dirty d;
    ASSERT_FALSE(baseLevelDB::getJsonTx(tx, "j", d));
    EXPECT_EQ(d.Path, "p");
    EXPECT_EQ(rawOf(b, "a"), "1") << "nothing reaches the store before the commit";
    tx.Discard();
  }
  EXPECT_EQ(rawOf(b, "a"), "1");
  EXPECT_EQ(rawOf(b, "b"), "2");
  {
    Transaction tx = b.OpenTransaction();
    tx.Put("a", "10");
    tx.Delete("b");
    ASSERT_FALSE(tx.Commit());
  }
  EXPECT_EQ(rawOf(b, "a"), "10");
  EXPECT_EQ(rawOf(b, "b"), "<leveldb: not found>");
  {
    // The scope ends the transaction: its destructor drops the pending write and lets the gate go.
    Transaction tx = b.OpenTransaction();
    tx.Put("a", "dropped");
  }  // never committed
  EXPECT_EQ(rawOf(b, "a"), "10");
  b.Close();
}

// A plain write that arrives while a transaction is between its read and its
// write waits for the commit, so the transaction's read stays true and the
// plain write is not lost under the transaction's.
TEST(TransactionTest, PlainWriteWaitsForTransaction) {
  // A single put and a batch (the stores' blind multi-key changes) alike.
  const std::vector<std::pair<std::string, std::function<Error(baseLevelDB&)>>> writes = {
      {"put", [](baseLevelDB& b) { return b.putRaw("k", "plain"); }},
      {"batch",
       [](baseLevelDB& b) {
         leveldb::WriteBatch batch;
         batch.Put("k", "plain");
         batch.Delete("other");
         return b.writeBatch(batch);
       }},
  };
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE(name);
    TempDir dir;
    // Opened as a handle rather than through mustOpen, because the test needs the gate to set its
    // wait hook.
    auto h = openLevelDb(dir.sub("db"));
    ASSERT_TRUE(h.has_value());
    baseLevelDB b(*h, libs::NewLogger("LevelDb"));
    ASSERT_FALSE(b.putRaw("k", "1"));

    std::latch writerBlocked(1);
    (*h)->gate.setWaitHook([&] { writerBlocked.count_down(); });
    Transaction tx = b.OpenTransaction();
    std::string seen;
    ASSERT_FALSE(tx.Get("k", &seen));
    std::jthread writer([&, write = write] { EXPECT_FALSE(write(b)); });
    // Waits until the writer has really been held up at the gate. Without this, the next check
    // could pass merely because the thread had not started yet.
    writerBlocked.wait();
    EXPECT_EQ(rawOf(b, "k"), "1") << "the plain write has not happened yet";
    // The two values tell the order apart: "1+tx" at the end would mean that the plain write was
    // lost under the commit.
    tx.Put("k", seen + "+tx");
    ASSERT_FALSE(tx.Commit());
    // The write can finish only after the commit has released the gate, so the final value is
    // settled once the thread has joined.
    writer.join();
    (*h)->gate.setWaitHook(nullptr);
    EXPECT_EQ(rawOf(b, "k"), "plain") << "the plain write came after the commit";
    b.Close();
  }
}

TEST(TransactionTest, ConcurrentReadModifyWriteLosesNothing) {
  TempDir dir;
  baseLevelDB b = mustOpen(dir.sub("db"));
  constexpr int kThreads = 8, kEach = 50;
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          Transaction tx = b.OpenTransaction();
          uint64_t n = 0;
          std::string raw;
          // An error here is the missing key of the very first round, which leaves n at 0.
          if (!tx.Get("count", &raw)) {
            EXPECT_FALSE(decodeValue(raw, n));
          }
          tx.Put("count", BE8(n + 1));
          EXPECT_FALSE(tx.Commit());
          // Commit has ended the transaction and released the gate although tx is still in scope;
          // otherwise this write would wait for its own thread. It also mixes plain writers in
          // with the transactions.
          EXPECT_FALSE(b.putRaw("plain" + std::to_string(t), std::to_string(i)));
        }
      });
    }
  }
  uint64_t n = 0;
  ASSERT_FALSE(b.getObject("count", n));
  // 8 threads times 50 rounds make 400; two transactions reading the same count would leave it
  // lower.
  EXPECT_EQ(n, uint64_t{kThreads * kEach});
  b.Close();
}

// A range deletion fails at different points of its write; whatever the
// point, the range is either whole or gone, also after reopening.
TEST(TransactionTest, FailedWriteLeavesNoHalfChange) {
  int failed = 0;
  // Each round moves the start of the fault one append further, so some rounds may fail the write
  // and others may let it through.
  for (int k = 1; k <= 4; ++k) {
    FaultEnv env;
    OpenOptions opts{&env};
    {
      baseLevelDB b = mustOpen("/fault/db", opts);
      for (int i = 0; i < 20; ++i) ASSERT_FALSE(b.putRaw("$x:" + std::to_string(i), std::string(100, 'v')));
      env.FailAppendsFrom(k);
      Error err = b.deleteWithPrefix("$x:");
      failed += err ? 1 : 0;
      std::vector<std::string> left;
      ASSERT_FALSE(b.GetArrays("$x:", left));
      // While the store is open, the result and the contents have to agree: an error means all 20
      // entries are visible, success means none.
      EXPECT_EQ(left.size(), err ? 20u : 0u) << "fault at append " << k;
      b.Close();
    }
    env.Disarm();
    baseLevelDB b = mustOpen("/fault/db", opts);
    std::vector<std::string> left;
    ASSERT_FALSE(b.GetArrays("$x:", left));
    // After a reopen both outcomes are accepted, whatever the call returned, since recovery
    // depends on what reached the log; only a count in between is wrong.
    EXPECT_TRUE(left.size() == 20 || left.empty()) << "after reopen, fault at append " << k << ": " << left.size();
    b.Close();
  }
  // Keeps the test from passing when no fault ever reached the deletion.
  EXPECT_GT(failed, 0) << "some faults must hit the write";
}

TEST(OpenTest, RepairsOnlyCorruption) {
  TempDir dir;
  const std::string path = dir.sub("db");
  {
    baseLevelDB b = mustOpen(path);
    ASSERT_FALSE(b.putRaw("kept", "value"));
    b.Close();
  }
  // A held store: the second open fails and nothing is repaired under the
  // first holder.
  {
    auto first = openLevelDb(path);
    ASSERT_TRUE(first.has_value());
    ::testing::internal::CaptureStderr();
    auto second = openLevelDb(path);
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(second.has_value());
    EXPECT_THAT(second.error().Message(), ::testing::HasSubstr("lock"));
    EXPECT_THAT(log, ::testing::HasSubstr("cannot open db '" + path + "'"));
    // LevelDB's repair moves files it sets aside into a "lost" folder, so its absence shows that
    // the held store was not touched.
    EXPECT_FALSE(std::filesystem::exists(path + "/lost")) << "no repair ran";
    baseLevelDB b(*first, libs::NewLogger("LevelDb"));
    EXPECT_EQ(rawOf(b, "kept"), "value");
    EXPECT_FALSE(b.putRaw("still", "writable"));
    b.Close();
  }
  // A damaged store is repaired with its contents, and the repair is logged.
  {
    // CURRENT names the manifest LevelDB starts from, so this text makes the open report
    // corruption while the data files stay intact. The temporary stream closes at the end of the
    // statement, before the store is opened.
    std::ofstream(path + "/CURRENT", std::ios::trunc) << "garbage";
    ::testing::internal::CaptureStderr();
    auto h = openLevelDb(path);
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(h.has_value()) << h.error().Message();
    EXPECT_THAT(log, ::testing::HasSubstr("cannot open db '" + path + "'"));
    // Repair sets the old manifest aside and builds a new one from the tables and logs, which is
    // why both keys can still be read below.
    EXPECT_THAT(log, ::testing::HasSubstr("moved 'MANIFEST-"));
    // Only real entries of the folder are reported.
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("moved '.'")));
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("moved '..'")));
    baseLevelDB b(*h, libs::NewLogger("LevelDb"));
    EXPECT_EQ(rawOf(b, "kept"), "value");
    EXPECT_EQ(rawOf(b, "still"), "writable");
    b.Close();
  }
}

// A store under a folder that does not exist fails with the file system's
// message, not with the "not found" of a missing key.
TEST(OpenTest, MissingParentFolderKeepsTheSystemsMessage) {
  TempDir dir;
  // LevelDB creates the last folder of the path only, so the missing "no/such" makes the open
  // fail.
  const std::string path = dir.sub("no/such/db");
  ::testing::internal::CaptureStderr();
  auto h = openLevelDb(path);
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(h.has_value());
  // LevelDB reports a missing file with the same status kind as a missing key, so the open must
  // not turn it into ErrNotFound.
  EXPECT_FALSE(h.error().SameAs(ErrNotFound));
  EXPECT_THAT(h.error().Message(), ::testing::HasSubstr(dir.sub("no/such")));
  EXPECT_THAT(h.error().Message(), ::testing::HasSubstr("No such file or directory"));
}

TEST(OpenTest, StockReaderSeesTheLayout) {
  TempDir dir;
  const std::string path = dir.sub("db");
  {
    baseLevelDB b = mustOpen(path);
    ASSERT_TRUE(b.createUniqueIntegerSlow().has_value());
    ASSERT_TRUE(b.createUniqueIntegerSlow().has_value());
    ASSERT_TRUE(b.createUniqueIntegerFast().has_value());
    ASSERT_FALSE(b.putObject("rec", Dirty{"a", 0, 5}));
    // The stock reader opens the directory itself and needs its lock.
    b.Close();
  }
  auto entries = DumpWithStockReader(path);
  // The entries come in key order and are compared as a whole, so an extra bookkeeping key would
  // fail the test. Two slow ids leave 2 stored, while a single fast id already stores 5000.
  std::vector<std::pair<std::string, std::string>> want = {
      {"$unique-key-fast", BE8(5000)},
      {"$unique-key-slow", BE8(2)},
      {"rec", R"({"Path":"a","Version":0,"CreatedAt":5})"},
  };
  EXPECT_EQ(entries, want);
}

}  // namespace
}  // namespace orvane::sync::db
