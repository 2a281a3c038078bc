#pragma once
// The CGI gateway: a request's data goes to a program of the CGI directory through three
// environment variables and a data file on its standard input; the program writes its page to
// standard output, redirected into the output file.

#include <cstddef>
#include <string>
#include <string_view>

constexpr std::string_view CGI_DIRECTORY = "cgi_bin";
constexpr std::string_view CGI_INPUT_FILE = "cgi_bin\\cgi_in.dat";
constexpr std::string_view CGI_OUTPUT_FILE = "cgi_bin\\cgi_out.htm";
// The most the command interpreter takes in one command.
constexpr size_t COMMAND_LIMIT = 124;

constexpr std::string_view QUERY_STRING_VARIABLE = "QUERY_STRING";
constexpr std::string_view REQUEST_METHOD_VARIABLE = "REQUEST_METHOD";
constexpr std::string_view CONTENT_LENGTH_VARIABLE = "CONTENT_LENGTH";

// True when the server updates the variable for each request, so that its programs get it: only
// a variable that is defined is (the PC takes none with an empty value from the host at start,
// and a request's empty value keeps it defined), since the server never adds one.
bool cgi_variable_passed(std::string_view name);

// The command that runs a program: its path, with standard input from the input file and
// standard output into the output file.
std::string cgi_command(std::string_view program_path);
// Why a program path (DOS separators) may not run.
enum class ProgramRefusal {
    None,        // it runs
    Empty,       // no path
    Placement,   // a leading "\\", "..", or a first directory other than the CGI directory
    Characters,  // a character other than letters, digits, "_", "-", "." and "\\"
    TooLong,     // the command would not fit the interpreter's COMMAND_LIMIT
    Missing,     // no file under the name, nor with COM, EXE or BAT added
};
ProgramRefusal cgi_program_refusal(std::string_view program_path);
// True when a program path (DOS separators) may run: letters, digits, "_", "-", "." and "\"
// only, no leading "\", no "..", first directory the CGI directory (in any case), an existing
// file under its name or with COM, EXE or BAT added, and a command that fits the interpreter.
bool cgi_program_allowed(std::string_view program_path);

// Hands request_text's data to the program its path names and runs it, waiting for its end;
// when nothing runs, the output file is emptied; so it is for a program that the command
// interpreter ended at its time limit. Failures show as an empty output page.
// request.cgi_program_ran tells whether the program ran.
void run_cgi();
