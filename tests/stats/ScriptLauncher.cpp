// Starts show_Statistics.sh the way Tallykeep's "&Statistics" command does: `/bin/sh show_Statistics.sh` as a
// child process, with the License folder (argv[1]) as its working directory and standard input from
// /dev/null. Ends with the script's exit code. The tests copy this program beside tallykeep-stats (or not),
// as the program that starts the script.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s LICENSE-FOLDER\n", argv[0]);
        return 2;
    }
    const pid_t child = ::fork();
    if (child < 0) return 3;
    if (child == 0) {
        const int input = ::open("/dev/null", O_RDONLY);
        if (::chdir(argv[1]) != 0 || input < 0 || ::dup2(input, 0) < 0) ::_exit(126);
        ::execl("/bin/sh", "/bin/sh", "show_Statistics.sh", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}
