/*
 * Turns the state of a download into text and keeps one terminal line up to date with it. The text
 * builders only compute from the state and the monotonic milliseconds they are given; ProgressLine
 * does the drawing and limits its rate. The two sides share one convention: fields are separated
 * by two blanks, which lets Draw split a text again and drop whole fields from the right when the
 * terminal is narrow. A field must therefore not contain two blanks in a row.
 */
#include "progress_line.h"

#include <errno.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "failure.h"

namespace quendal_tool {

namespace {

void WriteAll(int fd, const std::string& s) {
  size_t at = 0;
  while (at < s.size()) {
    const ssize_t w = write(fd, s.data() + at, s.size() - at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // a progress line that cannot be shown is no failure
    at += size_t(w);
  }
}

// The fields joined by two blanks, as many of them as fit the terminal.
std::string Fit(const std::vector<std::string>& fields, int fd) {
  // When fd gives no window size, 80 columns are assumed. Fields are taken in order up to the
  // first that does not fit, so the most important ones belong in front.
  winsize ws{};
  const size_t columns = ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
  std::string line;
  for (const std::string& f : fields) {
    const std::string next = line.empty() ? f : line + "  " + f;
    // The last column stays free: writing there wraps on some terminals.
    if (next.size() >= columns) break;
    line = next;
  }
  return line;
}

// Gives 0 when no time has passed, which Speed answers with an empty string and its callers then
// leave out.
double SecondsSince(int64_t from, int64_t now) {
  return now > from ? double(now - from) / 1000.0 : 0.0;
}

std::string Speed(double bytes, double seconds) {
  return seconds > 0 ? HumanBytes((unsigned long long)(bytes / seconds)) + "/s" : std::string();
}

std::string Percent(unsigned long long done, unsigned long long total) {
  // Rounds down, so 1999 of 2000 bytes is still 99%. Testing done >= total first also keeps a
  // total of 0 out of the division.
  const unsigned long long pct = done >= total ? 100 : done * 100 / total;
  return Format("%llu%%", pct);
}

}  // namespace

std::string HumanBytes(unsigned long long n) {
  if (n < 1024) return Format("%llu B", n);
  static const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  double v = double(n) / 1024.0;
  size_t unit = 0;
  // Stops at the last unit, so larger values just grow in PiB. 5242880 bytes start as 5120 KiB and
  // become 5.0 MiB.
  while (v >= 1024.0 && unit + 1 < sizeof(kUnits) / sizeof(kUnits[0])) {
    v /= 1024.0;
    ++unit;
  }
  return Format("%.1f %s", v, kUnits[unit]);
}

std::string HumanDuration(double seconds) {
  // Rounds to the nearest second before choosing the form: 59.5 becomes 60 and prints as 1:00.
  // 3725 prints as 1:02:05.
  const unsigned long long s = seconds > 0 ? (unsigned long long)(seconds + 0.5) : 0;
  if (s < 60) return Format("%llu s", s);
  if (s < 3600) return Format("%llu:%02llu", s / 60, s % 60);
  return Format("%llu:%02llu:%02llu", s / 3600, s / 60 % 60, s % 60);
}

std::string ProgressText(const FetchState& s, unsigned long long done, int64_t now,
                         const std::string& host) {
  switch (s.phase) {
    case FetchState::kStarting:
      return "starting";
    case FetchState::kConnecting:
      return "connecting to " + host;
    case FetchState::kConnected:
      return "waiting for " + host;
    case FetchState::kReceiving:
      break;
  }
  const double seconds = SecondsSince(s.bodyStartMs, now);
  // Bytes held before this body began are left out, or a resumed download would show too high a
  // speed.
  const double received = done > s.present ? double(done - s.present) : 0.0;
  // Too early for a speed that means anything.
  const std::string speed = seconds >= 0.3 ? Speed(received, seconds) : std::string();
  std::vector<std::string> fields;
  if (s.total > 0) {
    fields.push_back(Percent(done, s.total));
    fields.push_back(HumanBytes(done) + " / " + HumanBytes(s.total));
  } else {
    fields.push_back(HumanBytes(done));
  }
  if (!speed.empty()) fields.push_back(speed);
  // Time left is the remaining bytes at the average rate of this body. With present 200, done 600
  // and total 1000 after 2 s, 400 bytes came in, so the other 400 need 2 s more. received > 0
  // guards the division.
  if (s.total > done && received > 0 && seconds >= 0.3)
    fields.push_back(HumanDuration(double(s.total - done) * seconds / received) + " left");
  std::string line;
  for (const std::string& f : fields) line += (line.empty() ? "" : "  ") + f;
  return line;
}

std::string FinalText(const FetchState& s, unsigned long long size, int64_t now, int64_t started) {
  std::string line = "100%  " + HumanBytes(size);
  // Without a body nothing was transferred, so there is no speed to give.
  if (s.bodyStarted) {
    const double received = size > s.present ? double(size - s.present) : 0.0;
    const std::string speed = Speed(received, SecondsSince(s.bodyStartMs, now));
    if (!speed.empty()) line += "  " + speed;
  } else {
    line += "  already complete";
  }
  const double took = SecondsSince(started, now);
  return line + "  in " + (took < 10 ? Format("%.1f s", took) : HumanDuration(took));
}

// The time shown runs from started, but the speed counts only from the start of the last body, so
// size divided by time need not match it.
std::string SummaryText(const FetchState& s, const std::string& name, unsigned long long size,
                        int64_t now, int64_t started, const std::string& host) {
  if (!s.bodyStarted) return Format("%s: already complete (%llu bytes)", name.c_str(), size);
  const double seconds = SecondsSince(started, now);
  const unsigned long long received = size > s.present ? size - s.present : 0;
  std::string line =
      Format("%s: %llu bytes from %s in %.2f s", name.c_str(), size, host.c_str(), seconds);
  const std::string speed = Speed(double(received), SecondsSince(s.bodyStartMs, now));
  if (!speed.empty()) line += " (" + speed + ")";
  if (s.present > 0) line += Format(", resumed after %llu bytes", s.present);
  return line;
}

// A text that comes too early is dropped, not queued; a later Offer or Finish brings a newer one.
// The first call after construction or Clear draws at once.
void ProgressLine::Offer(const std::string& text, int64_t now) {
  if (m_drawn && (text == m_shown || now - m_lastDraw < kIntervalMs)) return;
  Draw(text, now);
}

void ProgressLine::Finish(const std::string& text) {
  int64_t now = NowMs();
  if (m_drawn && now - m_lastDraw < kIntervalMs) {
    const int64_t wait = kIntervalMs - (now - m_lastDraw);
    timespec t{time_t(wait / 1000), long(wait % 1000) * 1000000L};
    // nanosleep stores the unslept time back in t, so a signal does not restart the whole wait.
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
    now = NowMs();
  }
  Draw(text, now);
  WriteAll(m_fd, "\n");
}

// Resetting m_drawn makes a second Clear do nothing.
void ProgressLine::Clear() {
  if (m_drawn) WriteAll(m_fd, "\r\033[K");
  m_drawn = false;
}

void ProgressLine::Draw(const std::string& text, int64_t now) {
  // Each field of the text is separated by two blanks; cut whole fields.
  std::vector<std::string> fields;
  size_t at = 0;
  // With <=, an empty text still yields one empty field.
  while (at <= text.size()) {
    const size_t gap = text.find("  ", at);
    if (gap == std::string::npos) {
      fields.push_back(text.substr(at));
      break;
    }
    fields.push_back(text.substr(at, gap - at));
    at = gap + 2;
  }
  // The return goes back to the first column, and the closing escape sequence erases what a longer
  // previous line left behind.
  WriteAll(m_fd, "\r" + Fit(fields, m_fd) + "\033[K");
  // Keeps the uncut text, since Offer compares against the full text and not what fitted.
  m_shown = text;
  m_drawn = true;
  m_lastDraw = now;
}

}  // namespace quendal_tool
