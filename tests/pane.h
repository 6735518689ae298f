/* SPDX-License-Identifier: GPL-2.0-or-later */
// A real terminal for the tests: a tmux pane on a server of the test's own,
// so that what a program draws is read back as the user would see it.
#ifndef PANE_H
#define PANE_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"

// What a wait on the pane saw: whether its condition held before the time
// ran out, and the screen it held for, or else the last screen seen.
struct screen_wait {
	bool done;
	std::string screen;
};

struct tmux_pane {
	std::string tmux; // tmux as found on PATH, empty when there is none
	temp_dir dir;     // holds the server's socket
	bool running = false;

	tmux_pane();
	~tmux_pane(); // the server goes, whatever the test's outcome
	tmux_pane(const tmux_pane &) = delete;
	tmux_pane &operator=(const tmux_pane &) = delete;

	// Opens a pane of width by height running the shell command cmd;
	// false (and a test failure) when tmux refuses.
	bool start(const std::string &cmd, int width = 80, int height = 24);
	// Types the keys, in tmux's key names ("Y", "Enter", "Up", "C-c").
	void keys(const std::vector<std::string> &keys) const;
	// Makes the pane width by height, as a user's terminal window.
	void resize(int width, int height) const;
	// What the pane shows now, one line each, trailing blanks cut.
	std::string screen() const;
	// Watches the pane until done holds for its screen, for at most
	// seconds on the monotonic clock: a bound for a machine that has
	// stalled, not a pause the test relies on.  Every screen seen is passed
	// to done, so that one that shows only for a moment can be noted.
	[[nodiscard]] screen_wait wait_for(
	    const std::function<bool(const std::string &)> &done,
	    int seconds = 30) const;
	// Until the screen contains text.
	[[nodiscard]] screen_wait wait_for(
	    const std::string &text, int seconds = 30) const;
	// Runs tmux with args on this server and returns its output.
	std::string cmd(std::vector<std::string> args) const;
};

// Skips the test, with the reason, where the machine has no tmux.
#define SKIP_WITHOUT_TMUX(pane)                                               \
	do {                                                                  \
		if ((pane).tmux.empty())                                      \
			GTEST_SKIP() << "tmux is not on PATH";                \
	} while (0)

// Waits until the process pid has stopped itself (a STOP rule of the fault
// injector), for at most seconds on the monotonic clock; false if it never
// did.
[[nodiscard]] bool wait_stopped(pid_t pid, int seconds = 30);

// The screen without its trailing empty lines, ending in one line end.
std::string trimmed_screen(const std::string &screen);

#endif
