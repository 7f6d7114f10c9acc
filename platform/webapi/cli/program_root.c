/* Where the program stands (program_root.h). */
#define _POSIX_C_SOURCE 200809L
#include "program_root.h"

#include <string.h>
#include <unistd.h>

/* The path's folder, in place; the root's folder is the root. */
static void to_parent(char *path)
{
    char *slash = strrchr(path, '/');
    if (slash == NULL)
        path[0] = '\0';
    else
        slash[slash == path ? 1 : 0] = '\0';
}

/* Whether the folder path ends in the folder of the host program. */
static int in_host_folder(const char *path)
{
    static const char folder[] = "/" TAVO_HOST_FOLDER;
    const size_t length = strlen(path);
    return length >= sizeof folder - 1 && strcmp(path + length - (sizeof folder - 1), folder) == 0;
}

int tavo_program_root(char *root, size_t size)
{
    if (size < 2)
        return 0;
    const ssize_t length = readlink("/proc/self/exe", root, size - 1);
    if (length <= 0 || (size_t)length == size - 1)
        return 0; /* none, or perhaps cut short */
    root[length] = '\0';
    to_parent(root);
    if (in_host_folder(root))
        to_parent(root);
    to_parent(root);
    return root[0] != '\0';
}
