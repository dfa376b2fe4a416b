// A form body keeps every byte in order as it moves from its string to its own pages and grows.
#include "framework/web/form_buffer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using framework::web::FormBuffer;

TEST(FormBuffer, KeepsEveryByteAcrossTheMoveToItsOwnPagesAndItsGrowth) {
  for (const std::size_t piece :
       {std::size_t{1} << 10, std::size_t{700'001}, FormBuffer::kMappedFrom + 3}) {
    FormBuffer buffer;
    std::string expected;
    for (int i = 0; expected.size() < 5 * FormBuffer::kMappedFrom; ++i) {
      const std::string data(piece, static_cast<char>('a' + i % 26));
      ASSERT_TRUE(buffer.append(data));
      expected += data;
      ASSERT_EQ(buffer.view().size(), expected.size());
    }
    EXPECT_EQ(buffer.view(), expected) << piece;
    buffer.clear();
    EXPECT_TRUE(buffer.view().empty());
    ASSERT_TRUE(buffer.append("again"));
    EXPECT_EQ(buffer.view(), "again");
  }
}

}  // namespace
