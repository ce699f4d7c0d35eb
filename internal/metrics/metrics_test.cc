#include "internal/metrics/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace korvane::metrics {
namespace {

TEST(ExpositionTest, EscapesLabelValuesAndHelp) {
  struct Case {
    std::string_view in;
    std::string_view label;  // inside a label value's quotes
    std::string_view help;   // in a HELP line
  };
  const Case cases[] = {
      {"plain", "plain", "plain"},
      {"", "", ""},
      {R"(a\b)", R"(a\\b)", R"(a\\b)"},
      {"say \"hi\"", R"(say \"hi\")", "say \"hi\""},
      {"two\nlines", R"(two\nlines)", R"(two\nlines)"},
      {"\\n", R"(\\n)", R"(\\n)"},  // a backslash before n is not a line feed
      {"tab\there", "tab\there", "tab\there"},
      {"{x=\"1\"}", R"({x=\"1\"})", "{x=\"1\"}"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},  // UTF-8 as it is
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeLabelValue(c.in), c.label) << c.in;
    EXPECT_EQ(EscapeHelp(c.in), c.help) << c.in;
  }
}

TEST(ExpositionTest, FormatsValuesAsParsersReadThem) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    std::string_view text;
  };
  const Case cases[] = {
      {0, "0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.005, "0.005"},
      {0.1, "0.1"},
      {1e-7, "1e-07"},
      {123456789, "123456789"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatValue(c.value), c.text) << c.text;
  // Finite values read back exactly.
  for (double v : {1.0 / 3, 2.0e-310, 1.7976931348623157e308, 0.0005, 12345.678901234}) {
    EXPECT_EQ(std::strtod(FormatValue(v).c_str(), nullptr), v) << FormatValue(v);
  }
}

TEST(ExpositionTest, WritesFamiliesSamplesAndHistograms) {
  std::string out;
  Writer w(out);
  w.Family("t_total", "counter", "Help with \\ and\nnewline.");
  const Label labels[] = {{"route", "/a/{id}"}, {"q", "x\"y\\z\n"}};
  w.Sample("t_total", labels, std::uint64_t{7});
  w.Sample("t_total", {}, std::int64_t{-3});
  w.Sample("t_total", {}, 0.25);

  static constexpr double kBounds[] = {0.5, 1, 2.5};
  Histogram h(kBounds);
  for (double v : {0.1, 0.5, 0.7, 2.5, 9.0}) h.Observe(v);
  w.Family("t_seconds", "histogram", "H.");
  const Label route[] = {{"route", "r"}};
  w.Histogram("t_seconds", route, h.Read());

  EXPECT_EQ(out,
            "# HELP t_total Help with \\\\ and\\nnewline.\n"
            "# TYPE t_total counter\n"
            "t_total{route=\"/a/{id}\",q=\"x\\\"y\\\\z\\n\"} 7\n"
            "t_total -3\n"
            "t_total 0.25\n"
            "# HELP t_seconds H.\n"
            "# TYPE t_seconds histogram\n"
            "t_seconds_bucket{route=\"r\",le=\"0.5\"} 2\n"
            "t_seconds_bucket{route=\"r\",le=\"1\"} 3\n"
            "t_seconds_bucket{route=\"r\",le=\"2.5\"} 4\n"
            "t_seconds_bucket{route=\"r\",le=\"+Inf\"} 5\n"
            "t_seconds_sum{route=\"r\"} 12.8\n"
            "t_seconds_count{route=\"r\"} 5\n");
}

TEST(HistogramTest, ConcurrentObservationsAreAllCounted) {
  static constexpr double kBounds[] = {1, 10};
  Histogram h(kBounds);
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) h.Observe(i % 2 == 0 ? 1.0 : 20.0);
    });
  }
  for (std::thread& t : threads) t.join();
  const HistogramSnapshot s = h.Read();
  ASSERT_EQ(s.cumulative.size(), 3u);
  EXPECT_EQ(s.cumulative[0], kThreads * kEach / 2u);
  EXPECT_EQ(s.cumulative[1], kThreads * kEach / 2u);
  EXPECT_EQ(s.Count(), std::uint64_t{kThreads * kEach});
  EXPECT_DOUBLE_EQ(s.sum, kThreads * kEach / 2 * 21.0);
}

// The value of one series in a rendered text; -1 when absent.
double valueOf(const std::string& text, const std::string& series) {
  const std::string key = "\n" + series + " ";
  const std::size_t at = ("\n" + text).find(key);
  if (at == std::string::npos) return -1;
  return std::strtod(text.c_str() + at + key.size() - 1, nullptr);
}

TEST(RegistryTest, RequestsAddUpAcrossThreadsAndFoldUnknownMethodsAndCodes) {
  Registry r;
  const std::string_view routes[] = {"/a", "/b/{id}", "other"};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {  // more threads than shards
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) r.Request(1, MethodSlot("GET"), 404, 0.001);
    });
  }
  for (std::thread& t : threads) t.join();
  r.Request(0, MethodSlot("BREW"), 201, 0.002);
  r.Request(2, MethodSlot("get"), 299, 0.003);  // methods are case-sensitive

  std::string out;
  r.Render(out, routes);
  EXPECT_EQ(valueOf(out, R"(korvane_http_requests_total{route="/b/{id}",method="GET",code="404"})"),
            1200);
  EXPECT_EQ(valueOf(out, R"(korvane_http_requests_total{route="/a",method="other",code="201"})"),
            1);
  EXPECT_EQ(
      valueOf(out, R"(korvane_http_requests_total{route="other",method="other",code="other"})"), 1);
  EXPECT_EQ(valueOf(out, R"(korvane_http_request_duration_seconds_count{route="/b/{id}"})"), 1200);
  EXPECT_EQ(valueOf(out, R"(korvane_http_request_duration_seconds_bucket{route="/a",le="0.0025"})"),
            1);
  EXPECT_EQ(valueOf(out, R"(korvane_http_request_duration_seconds_bucket{route="/a",le="0.001"})"),
            0);
  // Cells never touched make no series.
  EXPECT_EQ(out.find(R"(route="/a",method="GET")"), std::string::npos);
  // Families without observations still say what they are.
  EXPECT_NE(out.find("# TYPE korvane_repos gauge\n"), std::string::npos);
  EXPECT_EQ(out.find("korvane_repos{"), std::string::npos);  // counts not read yet
}

TEST(RegistryTest, CodeAndMethodTablesCoverTheServersReplies) {
  for (unsigned code : {200u, 201u, 204u, 301u, 308u, 400u, 404u, 405u, 413u, 431u, 500u, 503u}) {
    const std::size_t slot = CodeSlot(code);
    ASSERT_LT(slot, kCodes.size()) << code;
    EXPECT_EQ(kCodes[slot], code);
  }
  EXPECT_EQ(CodeSlot(0), kCodes.size());
  EXPECT_EQ(CodeSlot(999), kCodes.size());
  for (std::size_t i = 0; i + 1 < kCodes.size(); ++i) EXPECT_LT(kCodes[i], kCodes[i + 1]);
  EXPECT_EQ(kMethods[MethodSlot("DELETE")], "DELETE");
  EXPECT_EQ(kMethods[MethodSlot("")], "other");
}

}  // namespace
}  // namespace korvane::metrics
