/*
 * Tests the binding's value types: Record, MatF64 and Value. Record's push refuses duplicate keys
 * and leaves the record unchanged. set replaces or appends, and field appends without any check.
 * MatF64 tests cover the column-major and row-major layouts, their strides, borrowed views and how
 * into_owned copies a view into owned storage. Empty shapes and panics on inconsistent buffers are
 * checked too. Value tests cover deep ownership transfer, copy semantics of borrowed versus owned
 * data and the saturating u64 to i64 count conversion.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "bind_error.h"
#include "value.h"

using zarnet_bind::MatF64;
using zarnet_bind::Record;
using zarnet_bind::Value;

namespace {

// Field names in stored order, duplicates included, so tests can see appends and positions.
std::vector<std::string> names(const Record& r) {
  std::vector<std::string> out;
  for (const auto& f : r.fields()) out.push_back(f.first);
  return out;
}

// Copies the column-major data span into a vector, so it can be compared whether it was borrowed
// or converted.
std::vector<double> col_major_of(const MatF64& m) {
  auto d = m.col_major();
  return std::vector<double>(d.data.begin(), d.data.end());
}

}  // namespace

// A refused push reports invalid_argument naming the key and leaves the record's order and first
// value intact; later pushes work normally.
TEST(Record, PushRefusesDuplicateAndKeepsRecord) {
  Record r;
  ASSERT_TRUE(r.push("a", Value::i64(1)));
  ASSERT_TRUE(r.push("b", Value::i64(2)));
  auto dup = r.push("a", Value::i64(99));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "duplicate key 'a'");
  EXPECT_STREQ(dup.error().code(), "invalid_argument");
  EXPECT_TRUE(dup.error().detail().empty());
  EXPECT_EQ(names(r), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*r.get("a")->if_i64(), 1);
  ASSERT_TRUE(r.push("c", Value::none()));
  EXPECT_EQ(names(r), (std::vector<std::string>{"a", "b", "c"}));
}

// set keeps the field's position when the key exists and appends otherwise. field appends even a
// duplicate, and get then returns the first match.
TEST(Record, SetReplacesInPlaceOrAppends_FieldNeverChecks) {
  Record r;
  r.field("x", Value::i64(1)).field("y", Value::i64(2));
  r.set("x", Value::str("new"));
  EXPECT_EQ(names(r), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(r.get("x")->if_str()->view(), "new");
  r.set("z", Value::boolean(true));
  EXPECT_EQ(names(r), (std::vector<std::string>{"x", "y", "z"}));
  r.field("x", Value::i64(3));  // no check: a second x
  EXPECT_EQ(names(r), (std::vector<std::string>{"x", "y", "z", "x"}));
  EXPECT_EQ(r.get("x")->kind(), Value::Kind::Str);  // the first one is found
}

// The host string must outlive r while r borrows it. into_owned copies the text and keeps the type
// name.
TEST(Record, TypedAndIntoOwnedKeepTypeName) {
  Record r = Record::typed("PLS1Result");
  EXPECT_TRUE(r.empty());
  ASSERT_TRUE(r.type_name().has_value());
  EXPECT_EQ(*r.type_name(), "PLS1Result");
  const std::string host = "borrowed";
  r.field("s", Value::str_borrowed(host));
  Record owned = std::move(r).into_owned();
  EXPECT_EQ(*owned.type_name(), "PLS1Result");
  EXPECT_FALSE(owned.get("s")->if_str()->is_borrowed());
  EXPECT_EQ(owned.get("s")->if_str()->view(), "borrowed");
}

// from_row_major reads only rows*cols values and stores them column-major: the 2×3 rows 1 2 3 / 4
// 5 6 become 1,4,2,5,3,6.
TEST(MatF64, FromRowMajorAndStrides) {
  const std::vector<double> data = {1, 2, 3, 4, 5, 6, 7};  // one extra value is ignored
  MatF64 m = MatF64::from_row_major(data, 2, 3);
  EXPECT_EQ(m.form(), MatF64::Form::ColMajor);
  EXPECT_EQ(m.buffer(), (std::vector<double>{1, 4, 2, 5, 3, 6}));

  // Column-major strides are 1 and the row count, so cm(1,2) reads data[1*1 + 2*2] = data[5] = 6.
  auto cm = m.as_mat();
  EXPECT_EQ(cm.row_stride, 1);
  EXPECT_EQ(cm.col_stride, 2);
  EXPECT_EQ(cm(1, 2), 6);

  // A row-major matrix keeps its layout: row stride 3 (the column count), column stride 1. as_mat
  // points into its own buffer, while col_major() of it yields a converted copy.
  MatF64 rm = MatF64::row_major(2, 3, {1, 2, 3, 4, 5, 6});
  auto rv = rm.as_mat();
  EXPECT_EQ(rv.row_stride, 3);
  EXPECT_EQ(rv.col_stride, 1);
  EXPECT_EQ(rv.data, rm.buffer().data());  // no copy
  EXPECT_EQ(col_major_of(rm), (std::vector<double>{1, 4, 2, 5, 3, 6}));
  EXPECT_EQ(m.col_major().data.data(), m.buffer().data());  // column-major borrows its own buffer
}

TEST(MatF64, IntoOwnedOfViewCopiesThroughStrides) {
  const std::vector<double> host = {1, 2, 3, 4, 5, 6};
  // Arguments after the pointer are rows, cols, row stride and column stride, so strides 3 and 1
  // read host as a row-major 2×3.
  MatF64 v = MatF64::view(host.data(), 2, 3, 3, 1);
  EXPECT_TRUE(v.is_borrowed());
  EXPECT_EQ(v.as_mat().data, host.data());
  // Copying a view walks its strides and produces column-major storage. An owned row-major matrix,
  // by contrast, keeps its row-major buffer.
  MatF64 o = std::move(v).into_owned();
  EXPECT_EQ(o.form(), MatF64::Form::ColMajor);
  EXPECT_EQ(o.buffer(), (std::vector<double>{1, 4, 2, 5, 3, 6}));

  MatF64 rm = MatF64::row_major(2, 3, {1, 2, 3, 4, 5, 6});
  MatF64 rm2 = std::move(rm).into_owned();
  EXPECT_EQ(rm2.form(), MatF64::Form::RowMajor);
  EXPECT_EQ(rm2.buffer(), (std::vector<double>{1, 2, 3, 4, 5, 6}));
}

TEST(MatF64, EmptyShapesAndFromMat) {
  // A zero in either dimension gives an empty buffer but keeps both dimensions. A null-pointer
  // view of that shape becomes owned without reading memory.
  for (auto [r, c] : {std::pair<std::uint64_t, std::uint64_t>{0, 4}, {4, 0}, {0, 0}}) {
    MatF64 m = MatF64::from_row_major({}, r, c);
    EXPECT_TRUE(m.buffer().empty());
    EXPECT_EQ(m.as_mat().rows, r);
    EXPECT_EQ(m.as_mat().cols, c);
    EXPECT_TRUE(col_major_of(m).empty());
    MatF64 v = MatF64::view(nullptr, r, c, 1, 1);
    EXPECT_TRUE(std::move(v).into_owned().buffer().empty());
  }
  // A core matrix with a column stride above its row count (a block of a
  // larger matrix) is copied without the gaps.
  Eigen::MatrixXd big(3, 3);
  // Eigen's comma initializer fills row by row, while MatrixXd stores column-major, so column
  // stride 3 steps over a whole column. The 2×2 top-left block is 1,2 / 4,5.
  big << 1, 2, 3, 4, 5, 6, 7, 8, 9;
  const zarnet::MatView block{big.data(), 2, 2, 1, 3};
  MatF64 m = MatF64::from_mat(block);
  EXPECT_EQ(m.buffer(), (std::vector<double>{1, 4, 2, 5}));
}

TEST(MatF64, BadOwnedBufferIsABrokenInvariant) {
  // A buffer whose length disagrees with rows*cols throws Panic, including a shape whose element
  // count overflows 64 bits.
  EXPECT_THROW(MatF64::col_major(2, 2, {1, 2, 3}), zarnet::Panic);
  EXPECT_THROW(MatF64::row_major(std::numeric_limits<std::uint64_t>::max(), 2, {}), zarnet::Panic);
}

// into_owned descends through the list and the nested record, so the string and vector no longer
// point into the host's memory.
TEST(Value, IntoOwnedCopiesBorrowedPartsRecursively) {
  const std::string host_text = "hello";
  const std::vector<double> host_vec = {1.5, 2.5};
  Record inner;
  inner.field("v", Value::vec_borrowed(host_vec));
  Value list = Value::list({Value::str_borrowed(host_text), Value::record(std::move(inner)), Value::i64(7)});
  EXPECT_TRUE(list.has_borrowed());
  Value owned = std::move(list).into_owned();
  EXPECT_FALSE(owned.has_borrowed());
  const auto& items = *owned.if_list();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].if_str()->view(), "hello");
  EXPECT_NE(items[0].if_str()->view().data(), host_text.data());
  const auto v = items[1].if_record()->get("v")->if_vec()->view();
  EXPECT_EQ(std::vector<double>(v.begin(), v.end()), host_vec);
  EXPECT_NE(v.data(), host_vec.data());
  EXPECT_EQ(*items[2].if_i64(), 7);
}

// Copying a borrowed value copies only the reference, so the host must outlive every copy. Copying
// an owned value duplicates the data, and reassigning the original leaves the copy intact.
TEST(Value, CopyOfBorrowedSharesHostMemoryCopyOfOwnedIsIndependent) {
  const std::vector<double> host = {1, 2, 3};
  Value b = Value::vec_borrowed(host);
  Value b2 = b;
  EXPECT_EQ(b2.if_vec()->view().data(), host.data());

  Value o = Value::vec(std::vector<double>{1, 2, 3});
  Value o2 = o;
  EXPECT_NE(o2.if_vec()->view().data(), o.if_vec()->view().data());
  o = Value::none();
  EXPECT_EQ(o2.if_vec()->size(), 3u);
}

// Counts above INT64_MAX clamp to it; e.g. 2^63 becomes 2^63 - 1, and so does 2^64 - 1.
TEST(Value, SaturationOfCounts) {
  using zarnet_bind::value::sat_i64;
  EXPECT_EQ(sat_i64(0), 0);
  EXPECT_EQ(sat_i64(42), 42);
  EXPECT_EQ(sat_i64(static_cast<std::uint64_t>(INT64_MAX)), INT64_MAX);
  EXPECT_EQ(sat_i64(static_cast<std::uint64_t>(INT64_MAX) + 1), INT64_MAX);
  EXPECT_EQ(sat_i64(std::numeric_limits<std::uint64_t>::max()), INT64_MAX);
}
