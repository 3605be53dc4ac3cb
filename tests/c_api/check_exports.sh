#!/bin/sh
# Checks the interface of the shared library: only the cert_set_ functions,
# cert_set_actor and debug are exported, the soname is riraredari.so.1, and
# the library records its dependencies on the platform libraries and GLib.
set -u
lib="$1"
status=0

# Every defined dynamic symbol except the version node of the version
# script, which nm shows as an absolute symbol.
symbols=$(nm -D --defined-only "$lib" |
          awk 'NF >= 3 && !($2 == "A" && $3 ~ /^RIRAREDARI_[0-9]+$/) { print $3 }' |
          sed 's/@.*//' | sort -u)
if [ -z "$symbols" ]; then
  echo "no exported symbols found in $lib"
  exit 1
fi
# Exactly the interface of cert_set.h: every function and the two data
# objects, nothing more (an internal helper that happens to carry the prefix
# must not leak out either).
expected=$(sort -u <<'EOF_SYMBOLS'
cert_set_actor
debug
cert_set_init
cert_set_init_server
cert_set_destroy
cert_set_lookup
cert_set_size
cert_set_names
cert_set_is_cert
cert_set_is_ca
cert_set_is_trusted
cert_set_get_all_cert_ids
cert_set_copy_set
cert_set_destroy_set
cert_set_get_cert
cert_set_get_ca
cert_set_get_trusted
cert_set_get_path
cert_set_get_uid
cert_set_get_function
cert_set_find_string_in_arr
cert_set_cmp_sets
cert_set_insert_cert
cert_set_insert_ca
cert_set_insert_trusted
cert_set_replace_set
cert_set_remove_set
cert_set_init_set
cert_set_exit_flexible_set
cert_set_write
cert_set_use_all_ca_certs_add
cert_set_use_all_ca_certs_remove
cert_set_is_in_use
EOF_SYMBOLS
)
for s in $symbols; do
  echo "$expected" | grep -qx "$s" || { echo "unexpected export: $s"; status=1; }
done
for s in $expected; do
  echo "$symbols" | grep -qx "$s" || { echo "missing export: $s"; status=1; }
done

dynamic=$(readelf -d "$lib")
echo "$dynamic" | grep -q 'Library soname: \[riraredari\.so\.1\]' ||
  { echo "soname is not riraredari.so.1"; status=1; }
for needed in libcertutil.so.1 libcert.so.1 libcertmsgC.so libglib-utils.so \
              libglib-2.0.so.0; do
  echo "$dynamic" | grep -q "(NEEDED).*\[$needed\]" ||
    { echo "no NEEDED entry for $needed"; status=1; }
done

[ "$status" -eq 0 ] && echo "exports, soname and dependencies ok"
exit "$status"
