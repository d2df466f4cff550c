#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "latency_histogram.hpp"
#include "sse_response_reader.hpp"

namespace tidewire::bench {
namespace {

struct Recorder : SseLineSink {
  std::vector<std::string> lines;
  void on_data(std::string_view data) override { lines.push_back("data " + std::string(data)); }
  void on_comment() override { lines.emplace_back("comment"); }
};

std::string chunk(const std::string& text, const std::string& extension = "") {
  char size[16];
  std::snprintf(size, sizeof size, "%zx", text.size());
  return size + extension + "\r\n" + text + "\r\n";
}

const std::string chunked_response =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n" +
    chunk(": heartbeat\n\n") + chunk("data: {\"seq\":1,\"ts\":5}\n\n", ";ext=1") +
    // One SSE line split over two chunks, and two events in one chunk.
    chunk("data: {") + chunk("\"seq\":2}\n\ndata: second\n\n") + "0\r\n\r\n";

TEST(SseResponseReaderTest, GivesTheSameLinesWhereverTheBytesAreCut) {
  const std::vector<std::string> expected = {"comment", "data {\"seq\":1,\"ts\":5}", "data {\"seq\":2}",
                                             "data second"};
  for (std::size_t cut = 0; cut <= chunked_response.size(); ++cut) {
    SseResponseReader reader;
    Recorder recorder;
    reader.feed(chunked_response.data(), cut, recorder);
    const auto progress = reader.feed(chunked_response.data() + cut, chunked_response.size() - cut, recorder);
    EXPECT_EQ(progress, SseResponseReader::Progress::ended) << "cut at " << cut;
    EXPECT_EQ(recorder.lines, expected) << "cut at " << cut;
  }
}

TEST(SseResponseReaderTest, ReadsACloseDelimitedBodyAndRefusesOtherStatuses) {
  const std::string plain = "HTTP/1.0 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: x\r\n\r\n: hb\n";
  SseResponseReader reader;
  Recorder recorder;
  EXPECT_EQ(reader.feed(plain.data(), plain.size(), recorder), SseResponseReader::Progress::streaming);
  EXPECT_EQ(recorder.lines, (std::vector<std::string>{"data x", "comment"}));

  const std::string refused = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  SseResponseReader other;
  EXPECT_EQ(other.feed(refused.data(), refused.size(), recorder), SseResponseReader::Progress::failed);
  EXPECT_EQ(other.status(), 404);
}

TEST(LatencyHistogramTest, PercentilesStayWithinTheBucketError) {
  LatencyHistogram histogram;
  for (std::int64_t v = 1; v <= 100'000; ++v) histogram.add(v);
  EXPECT_EQ(histogram.count(), 100'000u);
  EXPECT_EQ(histogram.max(), 100'000);
  for (const auto& [fraction, exact] : std::vector<std::pair<double, double>>{{0.005, 500}, {0.5, 50'000}, {0.99, 99'000}}) {
    const double found = static_cast<double>(histogram.percentile(fraction));
    EXPECT_LE(found, exact) << fraction;
    EXPECT_GE(found, exact * (1 - 1.0 / 64)) << fraction;
  }
}

TEST(LatencyHistogramTest, BucketsAreOrderedAndCoverEveryValue) {
  std::size_t previous = 0;
  for (std::int64_t v : {0LL, 1LL, 1023LL, 1024LL, 1500LL, 65'535LL, 1LL << 40}) {
    const std::size_t bucket = LatencyHistogram::bucket_of(v);
    EXPECT_GE(bucket, previous);
    EXPECT_LE(LatencyHistogram::lower_bound_of(bucket), v);
    EXPECT_GT(LatencyHistogram::lower_bound_of(bucket + 1), v);
    previous = bucket;
  }
  EXPECT_EQ(LatencyHistogram::bucket_of(-5), 0u);  // clocks of two processes may disagree slightly
}

}  // namespace
}  // namespace tidewire::bench
