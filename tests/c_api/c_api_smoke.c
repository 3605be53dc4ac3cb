/* The public header used from plain C99: a client start on a scratch
 * configuration, a lookup, the set names, a stop. */
#define _POSIX_C_SOURCE 200809L

#include "cert_set.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Runs one client life cycle against a configuration in a temporary directory and turns the result
   into the exit status. Both files and CERT_PREFIX are in place before cert_set_init is called. A
   failed check only adds to this counter, so the run goes on to the stop and the removal of the
   tree, and main reads the counter last. */
static int failures = 0;

#define CHECK(cond)                                                   \
    do {                                                              \
        if (!(cond)) {                                                \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__,    \
                    __LINE__, #cond);                                 \
            ++failures;                                               \
        }                                                             \
    } while (0)

/* Returns nonzero on success, so the call can stand directly inside CHECK; the length -1 makes
   GLib take the text up to its NUL. */
static int write_text(const char *dir, const char *name, const char *text)
{
    char *path = g_build_filename(dir, name, NULL);
    int ok = g_file_set_contents(path, text, -1, NULL);
    g_free(path);
    return ok;
}

/* Works depth first, because g_rmdir removes only an empty directory; a path that does not open as
   a directory is unlinked instead. */
static void remove_tree(const char *path)
{
    GDir *dir = g_dir_open(path, 0, NULL);
    if (dir != NULL) {
        const char *name;
        while ((name = g_dir_read_name(dir)) != NULL) {
            char *child = g_build_filename(path, name, NULL);
            remove_tree(child);
            g_free(child);
        }
        g_dir_close(dir);
        g_rmdir(path);
    } else {
        g_unlink(path);
    }
}

int main(void)
{
    char *prefix = g_dir_make_tmp("rr-c-api-XXXXXX", NULL);
    char *certs;
    char **names;
    cert_set *set;

    if (prefix == NULL)
        return 1;
    certs = g_build_filename(prefix, "etc", "certs", NULL);
    g_mkdir_with_parents(certs, 0755);
    /* Declares c1 as cert and a1 as ca, the two ids the web set lists; the cert_set_is_cert and
       cert_set_is_ca checks rest on these types. */
    CHECK(write_text(certs, "cert_properties.conf",
                     "[c1]\ntype=cert\n[a1]\ntype=ca\n"));
    CHECK(write_text(certs, "cert_set.conf",
                     "[web]\npath=web/server/https/0\ncert=c1\nca=a1\nuid=0\n"));
    g_setenv("CERT_PREFIX", prefix, TRUE);

    CHECK(strcmp(cert_set_actor[0], "client") == 0);
    CHECK(strcmp(cert_set_actor[1], "server") == 0);
    CHECK(debug == 0);

    CHECK(cert_set_init(0) == 0);
    CHECK(cert_set_size() == 1);
    set = cert_set_lookup("web");
    CHECK(set != NULL);
    /* CHECK does not return on failure, so the reads through the pointer need their own guard. */
    if (set != NULL) {
        CHECK(strcmp(cert_set_get_path(set), "web/server/https/0") == 0);
        CHECK(set->cert != NULL && strcmp(set->cert[0], "c1") == 0);
    }
    CHECK(cert_set_lookup(NULL) == NULL);
    CHECK(cert_set_is_cert("c1") == 1);
    CHECK(cert_set_is_ca("c1") == 0);

    names = cert_set_names();
    /* The order matters: names[1] may be read only once names[0] is known not to be the
       terminator. */
    CHECK(names != NULL && names[0] != NULL && strcmp(names[0], "web") == 0 &&
          names[1] == NULL);
    g_strfreev(names);

    cert_set_destroy();
    CHECK(cert_set_size() == 0);
    CHECK(cert_set_lookup("web") == NULL);

    remove_tree(prefix);
    g_free(certs);
    g_free(prefix);
    if (failures == 0)
        printf("ok\n");
    return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
