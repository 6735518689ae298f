// SPDX-License-Identifier: GPL-2.0-or-later
/* wordprobe: check a file of words with Hunspell and suggest corrections. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <exception>

#include <hunspell.hxx>

/* One line of the word file: at most 99 characters and the zero. */
#define LINESIZE 100

/*
 * The program is named by fixed text here, not by the name it was
 * started under.
 */
[[noreturn]] static void
usage(void)
{
	fprintf(stderr,
	    "wordprobe (now it works with more dictionary files):\n");
	fprintf(stderr,
	    "wordprobe affix_file dictionary_file(s) file_of_words_to_check\n");
	exit(1);
}

/*
 * Creates the checker.  Hunspell reports trouble with its files itself
 * and goes on; only an error it raises (out of memory, for one) stops the
 * program.  The new-expression has already released the checker's memory
 * when the handler runs.
 */
static Hunspell *
new_checker(const char *affpath, const char *dpath)
{
	try {
		return new Hunspell(affpath, dpath, nullptr);
	} catch (const std::exception &e) {
		fprintf(stderr, "Error - could not create the checker: %s\n",
		    e.what());
	} catch (...) {
		fprintf(stderr, "Error - could not create the checker\n");
	}
	return nullptr;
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

int
main(int argc, char *argv[])
{
	char line[LINESIZE];
	Hunspell *checker;
	FILE *wordfile;
	size_t len;
	int i;

	if (argc < 4)
		usage();

	/* The word file first: no dictionary is loaded if it is missing. */
	if ((wordfile = fopen(argv[argc - 1], "r")) == nullptr) {
		fprintf(stderr,
		    "Error - could not open file of words to check\n");
		return 1;
	}

	if ((checker = new_checker(argv[1], argv[2])) == nullptr) {
		fclose(wordfile);
		return 1;
	}
	for (i = 3; i < argc - 1; i++)
		checker->add_dic(argv[i], nullptr);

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
	}

	delete checker;
	fclose(wordfile);
	return 0;
}
