// The upload recovery file's encoder keeps each record's text: after any sequence of changes (of
// single records, or of the whole map) it gives the bytes of the whole-map encoding, reports a
// change exactly when those bytes change (a receiving upload's progress is no change of the
// file), and its text decodes to the map.

#include "core/upload.h"

#include <random>

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(UploadsEncoderTest, KeepsTheBytesOfTheWholeEncodingThroughRandomChanges) {
  std::mt19937 random(7);
  uploadRecords uploads;
  uploadsEncoder encoder;
  EXPECT_TRUE(encoder.encode(uploads.records(), uploads.takeChanges()));
  EXPECT_EQ(encoder.text(), encodeUploads(uploads.records()));
  std::string previous = encoder.text();
  for (int step = 0; step < 2000; ++step) {
    std::string id = "u" + std::to_string(random() % 40);
    switch (random() % 7) {
      case 0:
        uploads.erase(id);
        break;
      case 1: {  // a receiving upload takes a chunk: its file form stays as it was
        upload& u = uploads.edit(id);
        u.local = true;
        u.offset += 4096;
        u.expires = 1800000000 + step;
        break;
      }
      case 2:
        uploads.edit(id).accepted = true;
        uploads.edit(id).accepted_at = step;
        break;
      case 3:
        uploads.edit(id).complete = !uploads.edit(id).complete;
        uploads.edit(id).imported_cid = "bafy" + std::to_string(step);
        break;
      case 4:
        uploads.edit(id).failed = step % 2 == 0 ? "" : "upload conflict: <\"quoted\"> & more";
        break;
      case 5:  // many at once
        for (auto& [key, u] : uploads.edit()) u.kind = step % 3 == 0 ? "image" : "video";
        break;
      default:
        uploads.edit(id).target = "/DCIM/" + std::to_string(step) + ".jpg";
        break;
    }
    std::string whole = encodeUploads(uploads.records());
    EXPECT_EQ(encoder.encode(uploads.records(), uploads.takeChanges()), whole != previous)
        << "step " << step;
    ASSERT_EQ(encoder.text(), whole) << "step " << step;
    previous = whole;
  }
  auto decoded = decodeUploads(encoder.text());
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(encodeUploads(*decoded), encoder.text());
}

}  // namespace
}  // namespace core
