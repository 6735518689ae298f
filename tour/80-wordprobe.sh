# SPDX-License-Identifier: GPL-2.0-or-later
section "wordprobe: a word list against the American English dictionary"
printf 'hello\nwrold\nrecieve\nAmerica\nkivfile\n' >words
run cat words
run wordprobe /usr/share/hunspell/en_US.aff /usr/share/hunspell/en_US.dic words
# A further dictionary joins the same checker: a count, then the words.
printf '1\nkivfile\n' >extra.dic
run wordprobe /usr/share/hunspell/en_US.aff /usr/share/hunspell/en_US.dic \
    extra.dic words
# Every dictionary must be readable before a word is checked, and a report
# that cannot be written is a failure.
run wordprobe /usr/share/hunspell/en_US.aff /usr/share/hunspell/en_US.dic \
    missing.dic words
run_sh 'wordprobe /usr/share/hunspell/en_US.aff /usr/share/hunspell/en_US.dic words >/dev/full'
