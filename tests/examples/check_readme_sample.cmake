# Fails unless README.md shows EXAMPLE whole, character for character, as a fenced C block, so the
# README's code sample is always a program that compiles and runs.
# Usage: cmake -DREADME=<README.md> -DEXAMPLE=<example.c> -P check_readme_sample.cmake
cmake_minimum_required(VERSION 3.25)
file(READ ${README} readme)
file(READ ${EXAMPLE} example)
string(FIND "${readme}" "```c\n${example}```\n" position)
if(position EQUAL -1)
  message(FATAL_ERROR "README.md does not show ${EXAMPLE} as it stands: copy the file into its ```c block")
endif()
