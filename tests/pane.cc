// SPDX-License-Identifier: GPL-2.0-or-later
#include "pane.h"

#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "run_tool.h"

namespace {

// Milliseconds on the monotonic clock.
int64_t
now_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void
pause_ms(long ms)
{
	struct timespec pause = {0, ms * 1000000};
	nanosleep(&pause, nullptr);
}

std::string
find_on_path(const std::string &name)
{
	const char *path = getenv("PATH");
	std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
	std::string d;
	while (std::getline(dirs, d, ':'))
		if (!d.empty() && access((d + "/" + name).c_str(), X_OK) == 0)
			return d + "/" + name;
	return "";
}

} // namespace

tmux_pane::tmux_pane() : tmux(find_on_path("tmux")) {}

tmux_pane::~tmux_pane()
{
	if (running)
		cmd({"kill-server"});
}

std::string
tmux_pane::cmd(std::vector<std::string> args) const
{
	run_opts o;
	o.env = {"TMUX"}; // a test run inside tmux must not reach that server
	o.timeout = 20;
	std::string what = args.empty() ? "" : args[0];
	args.insert(args.begin(), {"tmux", "-S", dir / "sock", "-f", "/dev/null"});
	run_result r = run_tool(tmux, args, o);
	if (r.status != 0 || !r.err.empty())
		ADD_FAILURE() << "tmux " << what << ": status " << r.status
			      << ": " << r.err;
	return r.out;
}

bool
tmux_pane::start(const std::string &command, int width, int height)
{
	if (tmux.empty())
		return false;
	cmd({"new-session", "-d", "-s", "t", "-x", std::to_string(width), "-y",
	    std::to_string(height), command});
	running = true;
	return !::testing::Test::HasFailure();
}

void
tmux_pane::keys(const std::vector<std::string> &k) const
{
	std::vector<std::string> args = {"send-keys", "-t", "t"};
	args.insert(args.end(), k.begin(), k.end());
	cmd(args);
}

void
tmux_pane::resize(int width, int height) const
{
	cmd({"resize-window", "-t", "t", "-x", std::to_string(width), "-y",
	    std::to_string(height)});
}

std::string
tmux_pane::screen() const
{
	return cmd({"capture-pane", "-p", "-t", "t"});
}

screen_wait
tmux_pane::wait_for(
    const std::function<bool(const std::string &)> &done, int seconds) const
{
	const int64_t end = now_ms() + seconds * 1000;
	screen_wait w{false, ""};
	// Polled: tmux has no way to announce a change of the screen.
	do {
		if ((w.done = done(w.screen = screen())))
			break;
		pause_ms(20);
	} while (now_ms() < end);
	return w;
}

screen_wait
tmux_pane::wait_for(const std::string &text, int seconds) const
{
	return wait_for(
	    [&](const std::string &s) {
		    return s.find(text) != std::string::npos;
	    },
	    seconds);
}

bool
wait_stopped(pid_t pid, int seconds)
{
	std::string stat = "/proc/" + std::to_string(pid) + "/stat";
	const int64_t end = now_ms() + seconds * 1000;
	do {
		std::string s;
		try {
			s = read_file(stat);
		} catch (const std::exception &) {
			return false; // it has ended
		}
		// The state follows the command, which is in parentheses.
		size_t close = s.rfind(')');
		if (close != std::string::npos && close + 2 < s.size() &&
		    s[close + 2] == 'T')
			return true;
		pause_ms(2);
	} while (now_ms() < end);
	return false;
}

std::string
trimmed_screen(const std::string &screen)
{
	return screen.substr(0, screen.find_last_not_of('\n') + 1) + "\n";
}
