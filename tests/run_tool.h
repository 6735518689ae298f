/* SPDX-License-Identifier: GPL-2.0-or-later */
// Runs a built program as a child process and captures what it did.
#ifndef RUN_TOOL_H
#define RUN_TOOL_H

#include <sys/types.h>

#include <string>
#include <vector>

struct run_opts {
	std::string input{};            // written to standard input, then closed
	bool no_stdin = false;          // standard input at end of file (/dev/null)
	std::vector<std::string> env{}; // "NAME=value" replaces NAME, "NAME" unsets
	std::string preload{};          // LD_PRELOAD for the child
	std::string cwd{};              // working directory, if not empty
	uid_t uid = 0;                  // run as this user (with gid) if not 0
	gid_t gid = 0;
	int timeout = 60;               // seconds before the child is killed
	// Standard input, output and error on a new pseudo-terminal of 24
	// lines by 80 columns, the child's controlling terminal: out holds
	// all the child wrote, err stays empty, and input is typed (the
	// terminal stays open) once out contains pty_ready.
	bool pty = false;
	std::string pty_ready{};
};

struct run_result {
	std::string out{};
	std::string err{};
	int status = -1; // exit status, or -1 when a signal ended the child
	int signal = 0;  // the signal that ended the child, 0 if none
	bool timed_out = false; // killed at opts.timeout: out and err are cut
};

// argv[0] is passed as given, so that a program can be run under another
// name; path is what is executed.
run_result run_tool(const std::string &path,
    const std::vector<std::string> &argv, const run_opts &opts = {});

// Runs path with the arguments args (argv[0] is path) through /bin/sh,
// with a redirection of the shell's applied to it (">/dev/full", "2>&-",
// "<file").  The preload goes to the program alone, which need not match
// the shell's word size.
run_result run_redirected(const std::string &path,
    const std::vector<std::string> &args, const std::string &redirect,
    run_opts opts = {});

// The unprivileged account used for tests of permission refusals.
constexpr uid_t nobody_uid = 65534;
constexpr gid_t nogroup_gid = 65534;

#endif
