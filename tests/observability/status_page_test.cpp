// The status page: its fields, its refresh and the escaping of outside text.
#include "observability/status_page.h"

#include <gtest/gtest.h>

#include <string>

namespace kvx {
namespace {

StatusPageInputs Sample() {
  StatusPageInputs in;
  in.version = "1.0.0.1";
  in.uptime_seconds = 93784;  // 1 d 02:03:04
  in.tcp_binding = "127.0.0.1 op poort 9200";
  in.metrics_binding = "127.0.0.1 op poort 9100";
  in.connections_open = 4;
  in.frames_last_minute = 120;
  in.frames_total = 98765;
  in.archive_counter = 42;
  // 3 << 30 bytes is 3072 MiB, which the page shows with one decimal.
  in.archive_free_bytes = 3u << 30;
  in.database_configured = true;
  in.database_linked = false;
  return in;
}

bool Has(const std::string& page, const std::string& part) {
  return page.find(part) != std::string::npos;
}

TEST(StatusPageTest, ShowsTheKeyFieldsAndRefreshesItself) {
  const std::string page = RenderStatusPage(Sample());
  for (const std::string part : {
           "<meta http-equiv=\"refresh\" content=\"10\">",
           "<th>State</th><td>running</td>",
           "<th>Version</th><td>1.0.0.1</td>",
           "<th>Uptime</th><td>1 d 02:03:04</td>",
           "<th>Listener</th><td>127.0.0.1 op poort 9200</td>",
           "<th>Connections now</th><td>4</td>",
           "<th>Frames in the last minute</th><td>120</td>",
           "<th>Frames since start</th><td>98765</td>",
           "<th>Archive counter</th><td>42</td>",
           "<th>Archive free disk</th><td>3072.0 MiB</td>",
           "<th>Database</th><td>not linked</td>",
       }) {
    // Each expected part pairs a header cell with its value, so a value under the wrong header
    // fails.
    EXPECT_TRUE(Has(page, part)) << part;
  }
  // One document on its own: no scripts, no assets from elsewhere.
  for (const std::string banned :
       {"<script", "src=", "href=", "@import", "url("}) {
    EXPECT_FALSE(Has(page, banned)) << banned;
  }
  // The paused copy covers three other branches: the paused state, no database configured, and
  // free space shown as unknown when the optional is empty.
  StatusPageInputs paused = Sample();
  paused.paused = true;
  paused.database_configured = false;
  paused.archive_free_bytes.reset();
  const std::string p = RenderStatusPage(paused);
  EXPECT_TRUE(Has(p, "<th>State</th><td>paused</td>"));
  EXPECT_TRUE(Has(p, "<th>Database</th><td>not configured</td>"));
  EXPECT_TRUE(Has(p, "<th>Archive free disk</th><td>unknown</td>"));
}

// Entry texts hold message contents and client addresses: whatever they
// hold shows as text. They are Windows-1252 and become UTF-8.
TEST(StatusPageTest, ShowsEntriesAsTextNewestFirst) {
  StatusPageInputs in = Sample();
  // The listener text is escaped like the entries, which shows that every outside field is
  // escaped.
  in.tcp_binding = "<b>\"x\"</b>";
  in.entries = {
      {"2026-01-31 14:03:08", EventType::kError,
       "Verwerking: <script>alert('x')</script> & caf\xE9", false},
      {"2026-01-31 14:03:07", EventType::kInformation,
       std::string("nul\0bel\x07", 8), true},
  };
  const std::string page = RenderStatusPage(in);
  // The script tag must appear only in escaped form.
  EXPECT_FALSE(Has(page, "<script>"));
  EXPECT_FALSE(Has(page, "<b>"));
  EXPECT_TRUE(Has(page, "&lt;b&gt;&quot;x&quot;&lt;/b&gt;"));
  EXPECT_TRUE(Has(page,
                  "<tr class=\"error\"><td>2026-01-31 14:03:08</td>"
                  "<td>error</td><td class=\"text\">Verwerking: "
                  "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; "
                  "caf\xC3\xA9</td></tr>"));
  // NUL and BEL each become the same three-byte sequence. The cut text ends in a space and a
  // further three-byte sequence.
  EXPECT_TRUE(Has(page,
                  "<td>information</td><td class=\"text\">nul\xEF\xBF\xBD"
                  "bel\xEF\xBF\xBD \xE2\x80\xA6</td>"));
  // Entries appear in the order given, newest first, so 14:03:08 comes before 14:03:07.
  EXPECT_LT(page.find("14:03:08"), page.find("14:03:07"));
}

// The warnings and errors come in a table of their own, before the latest
// entries.
TEST(StatusPageTest, ShowsTheWarningsAndErrorsApart) {
  StatusPageInputs in = Sample();
  in.problems = {{"2026-01-31 14:03:09", EventType::kWarning, "weinig", false}};
  in.entries = {
      {"2026-01-31 14:03:10", EventType::kInformation, "gestart", false}};
  const std::string page = RenderStatusPage(in);
  const std::size_t problems = page.find("<h2>Latest warnings and errors</h2>");
  const std::size_t latest = page.find("<h2>Latest event-log entries");
  ASSERT_NE(problems, std::string::npos);
  ASSERT_NE(latest, std::string::npos);
  // The order is problems heading, problem text, latest-entries heading, entry text, so the
  // problems table precedes the latest entries.
  EXPECT_LT(problems, page.find("weinig"));
  EXPECT_LT(page.find("weinig"), latest);
  EXPECT_LT(latest, page.find("gestart"));
}

TEST(StatusPageTest, EscapesMarkupAndControlCharacters) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Tab, line feed and carriage return pass through. NUL, 0x1F and 0x7F each become one
  // replacement sequence. Valid UTF-8 input is left unchanged.
  const Case kCases[] = {
      {"plain", "plain"},
      {"a<b>&\"'", "a&lt;b&gt;&amp;&quot;&#39;"},
      {"tab\tlf\ncr\r", "tab\tlf\ncr\r"},
      {std::string("\0\x1F\x7F", 3), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC3\xA9", "\xC3\xA9"},
  };
  for (const Case& c : kCases) EXPECT_EQ(HtmlEscape(c.in), c.want) << c.in;
}

TEST(StatusPageTest, FormatsUptime) {
  // Below a day there is no day part, and a negative uptime shows as zero. 3661 = 3600 + 60 + 1
  // gives 01:01:01.
  EXPECT_EQ(FormatUptime(0), "00:00:00");
  EXPECT_EQ(FormatUptime(3661), "01:01:01");
  EXPECT_EQ(FormatUptime(86400), "1 d 00:00:00");
  EXPECT_EQ(FormatUptime(-5), "00:00:00");
}

}  // namespace
}  // namespace kvx
