// SPDX-License-Identifier: GPL-2.0-or-later
/* wordprobe: check a file of words with Hunspell and suggest corrections. */
#include <sys/stat.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <exception>
#include <memory>

#include <hunspell.hxx>

/* One line of the word file: at most 99 characters and the zero. */
constexpr int LINESIZE = 100;

/* Every failure: one message on standard error, then status 1. */
[[noreturn, gnu::format(printf, 1, 2)]] static void
die(const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	exit(1);
}

/*
 * The program is named by fixed text here, not by the name it was
 * started under.
 */
[[noreturn]] static void
usage(void)
{
	die("wordprobe (now it works with more dictionary files):\n"
	    "wordprobe affix_file dictionary_file(s) file_of_words_to_check\n");
}

/* The word file comes first: no dictionary is loaded if it is missing. */
static FILE *
open_words(const char *path)
{
	FILE *f;

	if ((f = fopen(path, "r")) == nullptr)
		die("Error - could not open file of words to check\n");
	return f;
}

/*
 * Refuses a dictionary file that cannot be read: the library would only
 * print its own complaint and check every word against an empty checker.
 * Asked without opening the file, so that a pipe named as a dictionary
 * loses nothing.
 */
static void
check_readable(const char *what, const char *path)
{
	struct stat st;

	if (access(path, R_OK) == 0) {
		if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode))
			return;
		errno = EISDIR;
	}
	die("Error - could not read %s %s: %s\n", what, path, strerror(errno));
}

/*
 * Creates the checker.  Hunspell reports trouble with its files (one gone
 * since it was checked) itself and goes on; only an error it raises (out of
 * memory, for one) stops the program.  The new-expression has already
 * released the checker's memory when the handler runs.
 */
static std::unique_ptr<Hunspell>
new_checker(const char *affpath, const char *dpath)
{
	try {
		return std::make_unique<Hunspell>(affpath, dpath, nullptr);
	} catch (const std::exception &e) {
		die("Error - could not create the checker: %s\n", e.what());
	} catch (...) {
		die("Error - could not create the checker\n");
	}
}

/*
 * Ends the report: words checked but not printed make the run a failure.
 * A close that fails with EBADF after nothing was written means there was
 * no standard output to check.
 */
static void
close_stdout(void)
{
	if (fflush(stdout) != 0) {
		/* errno is the reason of the write that failed */
	} else if (ferror(stdout)) {
		/* an earlier write failed and its reason is gone */
		errno = EIO;
	} else if (fclose(stdout) == 0 || errno == EBADF) {
		return;
	}
	die("Error - could not write to standard output: %s\n",
	    strerror(errno));
}

/* Checks one word and prints its report. */
static void
probe(Hunspell *checker, const char *word)
{
	char **wlst = nullptr;
	int i, n;

	if (checker->spell(word, nullptr, nullptr)) {
		printf("\"%s\" is okay\n", word);
	} else {
		printf("\"%s\" is incorrect!\n", word);
		printf("   suggestions:\n");
		n = checker->suggest(&wlst, word);
		for (i = 0; i < n; i++)
			printf("    ...\"%s\"\n", wlst[i]);
		checker->free_list(&wlst, n);
	}
	printf("\n");
}

/* Checks the words of the file, one a line, until it ends. */
static void
probe_words(Hunspell *checker, FILE *wordfile)
{
	char line[LINESIZE];
	size_t len;

	while (fgets(line, sizeof line, wordfile) != nullptr) {
		/*
		 * The last character goes: the newline, or the last letter of
		 * a piece without one.  A line that starts with a zero byte
		 * reads as empty and has nothing to remove.
		 */
		len = strlen(line);
		if (len > 0)
			line[len - 1] = '\0';
		probe(checker, line);
		/* A full disk need not wait for the end of the words. */
		if (ferror(stdout))
			close_stdout();
	}
	/* Words that could not be read were not checked. */
	if (ferror(wordfile))
		die("Error - could not read file of words to check: %s\n",
		    strerror(errno));
}

int
main(int argc, char *argv[])
{
	std::unique_ptr<Hunspell> checker;
	FILE *wordfile;
	int i;

	if (argc < 4)
		usage();
	wordfile = open_words(argv[argc - 1]);
	check_readable("affix file", argv[1]);
	for (i = 2; i < argc - 1; i++)
		check_readable("dictionary file", argv[i]);
	checker = new_checker(argv[1], argv[2]);
	for (i = 3; i < argc - 1; i++)
		checker->add_dic(argv[i], nullptr);
	probe_words(checker.get(), wordfile);
	checker.reset();
	fclose(wordfile);
	close_stdout();
	return 0;
}
