// Checks that reading a record straight from its text gives what the tree
// gives: the same record, or the same error text.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "libs/core/json.h"

namespace orvane::testsupport {

// How a text is expected to be decoded.
enum class Road {
  Straight,  // read straight from the text
  Tree,      // left to the tree (decoded, or refused, there)
};

// The record's fields as text, HasContent included where there is one.
template <typename T>
std::string RecordText(const T& v) {
  std::string s = ToJsonText(v);
  if constexpr (requires { v.HasContent; }) s += v.HasContent ? " +content" : " -content";
  return s;
}

// `text` decoded through DecodeJson and through the tree alone gives the same
// record or the same error; `road` says whether the straight reader took it.
template <typename T>
void ExpectSameAsTree(std::string_view text, Road road) {
  SCOPED_TRACE(std::string(text));
  T straight{};
  EXPECT_EQ(jsonx::ReadRecord(text, straight), road == Road::Straight);
  const Result<T> got = DecodeJson<T>(text);
  const Result<T> want = jsonx::DecodeByTree<T>(text);
  ASSERT_EQ(static_cast<bool>(got), static_cast<bool>(want)) << (want ? got.error() : want.error()).Message();
  if (!want) {
    EXPECT_EQ(got.error().Message(), want.error().Message());
    return;
  }
  EXPECT_EQ(RecordText(*got), RecordText(*want));
  if (road == Road::Straight) EXPECT_EQ(RecordText(straight), RecordText(*want));
}

}  // namespace orvane::testsupport
