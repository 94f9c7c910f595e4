// The progress of quendal get: the line redrawn on a terminal and the
// summary written once otherwise.
#ifndef QUENDAL_TOOLS_QUENDAL_PROGRESS_LINE_H
#define QUENDAL_TOOLS_QUENDAL_PROGRESS_LINE_H

#include <stdint.h>

#include <string>

#include "http_fetch.h"

namespace quendal_tool {

// "512 B", "1.5 KiB", "12.3 MiB", "2.0 GiB".
std::string HumanBytes(unsigned long long n);
// "8 s", "1:05", "1:02:03" (whole seconds).
std::string HumanDuration(double seconds);

// What the line says about a download in state s whose file holds done
// bytes, at monotonic time now (ms). While the body arrives: percentage (when
// the size is known), bytes, speed and time left.
std::string ProgressText(const FetchState& s, unsigned long long done, int64_t now,
                         const std::string& host);
// The line's last form after success: the bytes and the time it took.
std::string FinalText(const FetchState& s, unsigned long long size, int64_t now, int64_t started);
// The one line written at the end off a terminal: where the download went,
// its size, where it came from, the time it took and its speed.
std::string SummaryText(const FetchState& s, const std::string& name, unsigned long long size,
                        int64_t now, int64_t started, const std::string& host);

// One line on a terminal, redrawn in place at most ten times a second.
class ProgressLine {
 public:
  explicit ProgressLine(int fd) : m_fd(fd) {}
  // Draws text unless the line shows it already or was drawn less than
  // 100 ms ago.
  void Offer(const std::string& text, int64_t now);
  // Draws text as the line's last state (after the rest of the 100 ms, when
  // needed) and ends the line.
  void Finish(const std::string& text);
  // Erases the line, so that what follows starts on a clean one.
  void Clear();

  static const int kIntervalMs = 100;

 private:
  void Draw(const std::string& text, int64_t now);
  int m_fd;
  std::string m_shown;
  bool m_drawn = false;
  int64_t m_lastDraw = 0;
};

}  // namespace quendal_tool

#endif  // QUENDAL_TOOLS_QUENDAL_PROGRESS_LINE_H
