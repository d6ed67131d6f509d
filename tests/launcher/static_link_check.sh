#!/bin/bash
# Checks from its link map that a statically linked launcher calls nothing
# of the C library that needs more than the C library itself at run time:
# the name service switch (the user and group databases, host and service
# lookups), locales and message catalogues, iconv and its gconv modules,
# dlopen, and the functions that reach them (strerror and its kin through
# the message catalogues, the multibyte conversions through gconv).
#
#   static_link_check.sh LINK_DIR MAP...
#
# LINK_DIR is the directory the link ran in (the map names objects relative
# to it). Every object file the map loads, except the C library's and the
# compiler's start files, and every member of an archive other than the C
# library and the compiler's runtime (zstd's, say) is the launcher's own
# code: none of it may refer to a symbol that a forbidden member of libc.a
# defines. glibc's own start code links some of those members into every
# static program (assert's message goes through gettext, which can load
# catalogues and gconv modules); they are listed, but only a reference from
# the launcher's code is a fault, because only that can make the launcher
# run them. Prints each offending reference and ends with 1; 0 when none.
set -euo pipefail

if [[ $# -lt 2 ]]; then
    echo "usage: static_link_check.sh LINK_DIR MAP..." >&2
    exit 2
fi
link_dir=$1
shift

# Members of libc.a, by file name without ".o".
forbidden='^(nss_.*|nsswitch|getpw.*|fgetpw.*|getgr.*|fgetgr.*|getsp.*|getlogin.*|initgroups|getgrouplist'
forbidden+='|gethstby.*|getaddrinfo|getnameinfo|getsrvby.*|getprtby.*|getnetby.*|res_.*|resolv_.*'
forbidden+='|gconv.*|iconv.*|dl-open|dlopen|dl-libc|dlsym|dl-sym|dladdr.*|dlmopen|dlvsym'
forbidden+='|setlocale|newlocale|uselocale|duplocale|freelocale|findlocale|loadlocale|loadarchive|nl_langinfo.*'
forbidden+='|dcigettext|dcgettext|dgettext|gettext|dcngettext|dngettext|ngettext|loadmsgcat|localealias'
forbidden+='|textdomain|bindtextdom'
forbidden+='|strerror|strerror_l|_strerror|xpg-strerror|strsignal|perror|psignal|psiginfo|err|error'
forbidden+='|mbrtowc|mbrlen|mbtowc|mblen|mbstowcs|mbsrtowcs|mbsnrtowcs|wcrtomb|wctomb|wcstombs|wcsrtombs'
forbidden+='|wcsnrtombs|btowc|wctob|wcsmbsload|iofwide)$'

status=0
for map in "$@"; do
    [[ -s $map ]] || { echo "$map: no link map" >&2; exit 1; }
    libc=$(awk '$1 == "LOAD" && $2 ~ /\/libc\.a$/ { print $2; exit }' "$map")
    [[ -n $libc ]] || { echo "$map: the link loaded no libc.a: not a static link" >&2; exit 1; }

    # What the forbidden members define.
    defined=$(mktemp)
    own=$(mktemp)
    members=$(mktemp)
    trap 'rm -f "$defined" "$own" "$members"' EXIT
    nm -A --defined-only --format=posix "$libc" 2>/dev/null |
        awk -v pattern="$forbidden" '{
            member = $1; sub(/^.*\[/, "", member); sub(/\]:$/, "", member); sub(/\.o$/, "", member)
            if (member ~ pattern && $3 ~ /^[TWDBRVi]$/) print $2 "\t" member
        }' | sort -u >"$defined"
    [[ -s $defined ]] || { echo "$map: found nothing that $libc's forbidden members define" >&2; exit 1; }

    # The launcher's own objects and the archive members it pulled in.
    objects=()
    while read -r object; do
        [[ $object == /* ]] || object=$link_dir/$object
        objects+=("$object")
    done < <(awk '$1 == "LOAD" && $2 ~ /\.o$/ { print $2 }' "$map" |
        grep -Ev '/(r|S|g|M)?crt1\.o$|/crt[in]\.o$|/crtbegin[^/]*\.o$|/crtend[^/]*\.o$')
    ((${#objects[@]} > 0)) || { echo "$map: loads no object of its own" >&2; exit 1; }
    {
        nm -u --format=posix "${objects[@]}" | awk 'NF >= 2 && $2 == "U" { print $1 }'
        # "ARCHIVE(MEMBER)" at the start of a line of the map's first part.
        sed -n '/^Archive member included/,/^Discarded input sections/p' "$map" |
            sed -n 's/^\([^ (][^ (]*\.a\)(\([^)]*\)).*/\1 \2/p' | sort -u >"$members"
        for archive in $(cut -d ' ' -f 1 "$members" | sort -u); do
            case $(basename "$archive") in libc.a | libgcc.a | libgcc_eh.a) continue ;; esac
            archive_path=$archive
            [[ $archive_path == /* ]] || archive_path=$link_dir/$archive_path
            nm -A -u --format=posix "$archive_path" | awk -v archive="$archive_path" -v named="$archive" '
                NR == FNR { if ($1 == named) wanted[$2] = 1; next }
                {
                    member = $1; sub(/^.*\[/, "", member); sub(/\]:$/, "", member)
                    if ((member in wanted) && $3 == "U") print $2
                }' "$members" -
        done
    } | sort -u >"$own"

    offences=$(join -t $'\t' <(cut -f 1 "$own") "$defined" || true)
    if [[ -n $offences ]]; then
        status=1
        while IFS=$'\t' read -r symbol member; do
            echo "$(basename "$map"): refused: the launcher's code calls $symbol (libc.a $member.o)"
        done <<<"$offences"
    else
        present=$(sed -n 's/^[^ ]*\/libc\.a(\([^)]*\)\.o).*/\1/p' "$map" | sort -u | grep -E "$forbidden" | tr '\n' ' ' || true)
        echo "$(basename "$map"): ${#objects[@]} objects of its own, no reference into the forbidden members" \
            "(present through glibc's start code only: ${present:-none})"
    fi
    rm -f "$defined" "$own" "$members"
    trap - EXIT
done
exit "$status"
