/*
 * Checks that UUID text is read strictly in the hyphenated 36-character form, written in upper
 * case, and generated at random as version 4.
 */
#include <gtest/gtest.h>

#include "base/uuid.h"

using velorine::base::Uuid;

TEST(Uuid, ParsesEitherCaseAndWritesUpperCase) {
  auto lower = Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
  auto upper = Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");
  ASSERT_TRUE(lower && upper);
  EXPECT_EQ(*lower, *upper);
  EXPECT_EQ(lower->toString(), "0F8FAD5B-D9CB-469F-A165-70867728950E");
}

TEST(Uuid, RefusesOtherLayouts) {
  // Several of these are exactly 36 characters long, such as the one with a leading space and a
  // digit short, so a length check alone would accept them.
  for (const char* text : {"", "0F8FAD5BD9CB469FA16570867728950E", "0F8FAD5B-D9CB-469F-A165-70867728950",
                           "0F8FAD5B-D9CB-469F-A165-70867728950EE", "0F8FAD5B-D9CB-469F-A165_70867728950E",
                           "{0F8FAD5B-D9CB-469F-A165-70867728950}", "0G8FAD5B-D9CB-469F-A165-70867728950E",
                           "0F8FAD5B-D9CB-469F-A16-570867728950E", " 0F8FAD5B-D9CB-469F-A165-70867728950"}) {
    EXPECT_FALSE(Uuid::parse(text)) << text;
  }
}

TEST(Uuid, RandomIdentifiersAreVersion4AndDistinct) {
  auto a = Uuid::random();
  auto b = Uuid::random();
  EXPECT_NE(a, b);
  // Index 14 is the version digit: 8 digits, a hyphen, 4 digits and a hyphen come before it.
  EXPECT_EQ(a.toString()[14], '4');
  EXPECT_EQ(Uuid::parse(a.toString()), a);
}
