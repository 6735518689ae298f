// SPDX-License-Identifier: GPL-2.0-or-later
#include "run_tool.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char **environ;

namespace {

[[noreturn]] void
child_fail(const char *what)
{
	dprintf(2, "run_tool: %s: %s\n", what, strerror(errno));
	_exit(127);
}

void
set_nonblock(int fd)
{
	fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

double
now()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Types input on the terminal's master side; a terminal takes little at a
// time.
void
type_input(int master, const std::string &input, double deadline)
{
	size_t sent = 0;
	while (sent < input.size() && now() < deadline) {
		ssize_t put = write(master, input.data() + sent,
		    input.size() - sent);
		if (put > 0)
			sent += put;
		else if (put < 0 && errno != EAGAIN && errno != EINTR)
			break;
		else
			usleep(1000);
	}
}

// Whether entry, "NAME=value", is replaced or unset by one of the extras.
bool
overridden(const char *entry, const std::vector<std::string> &extra)
{
	size_t len = strcspn(entry, "=");
	for (const auto &e : extra) {
		if (e.compare(0, e.find('='), entry, len) == 0)
			return true;
	}
	return false;
}

} // namespace

run_result
run_tool(const std::string &path, const std::vector<std::string> &argv,
    const run_opts &opts)
{
	int in[2], out[2], err[2];
	signal(SIGPIPE, SIG_IGN); // a child may exit before reading its input
	if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) ||
	    pipe2(err, O_CLOEXEC)) {
		perror("pipe");
		abort();
	}

	// Everything the child needs is built before fork: no allocation after.
	std::vector<std::string> envs;
	for (char **e = environ; *e; e++) {
		if (strncmp(*e, "LD_PRELOAD=", 11) != 0 &&
		    !overridden(*e, opts.env))
			envs.push_back(*e);
	}
	if (!opts.preload.empty()) {
		envs.push_back("LD_PRELOAD=" + opts.preload);
		// The sanitizer runtime would insist on being first.
		envs.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
	}
	for (const auto &e : opts.env) {
		if (e.find('=') != std::string::npos)
			envs.push_back(e);
	}
	std::vector<char *> envp, args;
	for (auto &e : envs)
		envp.push_back(e.data());
	envp.push_back(nullptr);
	std::vector<std::string> argv_copy = argv;
	if (argv_copy.empty())
		argv_copy.push_back(path);
	for (auto &a : argv_copy)
		args.push_back(a.data());
	args.push_back(nullptr);

	// The terminal exists, with its size, before the child starts.
	int master = -1, slave = -1;
	if (opts.pty) {
		struct winsize ws = {24, 80, 0, 0};
		master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
		const char *name = master < 0 || grantpt(master) ||
			unlockpt(master) ? nullptr : ptsname(master);
		if (!name || (slave = open(name, O_RDWR | O_NOCTTY |
		    O_CLOEXEC)) < 0 || ioctl(slave, TIOCSWINSZ, &ws)) {
			perror("pseudo-terminal");
			abort();
		}
	}

	pid_t pid = fork();
	if (pid < 0) {
		perror("fork");
		abort();
	}
	if (pid == 0) {
		if (opts.pty) {
			if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) < 0)
				child_fail("controlling terminal");
			dup2(slave, 0);
			dup2(slave, 1);
			dup2(slave, 2);
		} else if (opts.no_stdin) {
			int fd = open("/dev/null", O_RDONLY);
			dup2(fd, 0);
		} else {
			dup2(in[0], 0);
		}
		if (!opts.pty) {
			dup2(out[1], 1);
			dup2(err[1], 2);
		}
		if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0)
			child_fail("chdir");
		if (opts.uid != 0) {
			if (setgroups(0, nullptr) || setgid(opts.gid) ||
			    setuid(opts.uid))
				child_fail("drop privileges");
		}
		signal(SIGPIPE, SIG_DFL);
		execve(path.c_str(), args.data(), envp.data());
		child_fail(path.c_str());
	}
	close(in[0]);
	close(out[1]);
	close(err[1]);
	set_nonblock(in[1]);
	set_nonblock(out[0]);
	set_nonblock(err[0]);

	run_result r;
	size_t sent = 0;
	int in_fd = in[1];
	if (opts.no_stdin || opts.input.empty() || opts.pty) {
		close(in_fd);
		in_fd = -1;
	}
	int fds[2] = {out[0], err[0]};
	bool typed = opts.input.empty();
	if (opts.pty) {
		close(slave);
		close(out[0]);
		close(err[0]);
		set_nonblock(master);
		fds[0] = master;
		fds[1] = -1;
	}
	std::string *bufs[2] = {&r.out, &r.err};
	double deadline = now() + opts.timeout;
	bool killed = false;
	while (fds[0] >= 0 || fds[1] >= 0) {
		if (!typed && fds[0] >= 0 &&
		    r.out.find(opts.pty_ready) != std::string::npos) {
			typed = true;
			type_input(master, opts.input, deadline);
		}
		struct pollfd p[3];
		int np = 0;
		for (int i = 0; i < 2; i++)
			p[np++] = {fds[i], POLLIN, 0};
		if (in_fd >= 0)
			p[np++] = {in_fd, POLLOUT, 0};
		double left = deadline - now();
		if (left <= 0 && !killed) {
			kill(pid, SIGKILL);
			killed = true;
		}
		int n = poll(p, np, left > 0 ? (int)(left * 1000) + 1 : 1000);
		if (n < 0 && errno != EINTR)
			break;
		for (int i = 0; i < 2; i++) {
			if (fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
				continue;
			char buf[65536];
			ssize_t got = read(fds[i], buf, sizeof buf);
			if (got > 0) {
				bufs[i]->append(buf, got);
			} else if (got == 0 || errno != EAGAIN) {
				close(fds[i]);
				fds[i] = -1;
			}
		}
		if (in_fd >= 0 && (p[np - 1].revents & (POLLOUT | POLLERR | POLLHUP))) {
			ssize_t put = write(in_fd, opts.input.data() + sent,
			    opts.input.size() - sent);
			if (put > 0)
				sent += put;
			if (put < 0 && errno != EAGAIN)
				sent = opts.input.size();
			if (sent == opts.input.size()) {
				close(in_fd);
				in_fd = -1;
			}
		}
	}
	if (in_fd >= 0)
		close(in_fd);
	int ws = 0;
	for (;;) {
		pid_t w = waitpid(pid, &ws, WNOHANG);
		if (w == pid || (w < 0 && errno != EINTR))
			break;
		if (now() > deadline && !killed) {
			kill(pid, SIGKILL);
			killed = true;
		}
		usleep(1000);
	}
	if (WIFEXITED(ws))
		r.status = WEXITSTATUS(ws);
	else if (WIFSIGNALED(ws))
		r.signal = WTERMSIG(ws);
	return r;
}
