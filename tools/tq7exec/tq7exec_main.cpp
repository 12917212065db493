// tq7exec: CGI entry. Answers one request on standard output and always exits 0.
#include <unistd.h>

#include <cstdio>

#include "tq7exec.h"

int main()
{
    tq7exec_run(STDIN_FILENO, stdout);
    return 0;
}
