#!/bin/sh
# The manual page's footer and the Debian changelog's top entry carry the
# release's version and date by hand: both must name the project's version,
# and the same day.
set -eu
version=$1
manpage=$2
changelog=$3
status=0

# .TH GLITCHVID 1 2026-12-20 "glitchvid 1.0.0" "User Commands"
th=$(sed -n '/^\.TH /{p;q;}' "$manpage")
page_date=$(printf '%s\n' "$th" | sed -n 's/^\.TH [^ ]* [^ ]* \([0-9-]*\) .*/\1/p')
page_version=$(printf '%s\n' "$th" | sed -n 's/^\.TH [^ ]* [^ ]* [^ ]* "glitchvid \([^"]*\)".*/\1/p')
if [ "$page_version" != "$version" ]; then
    echo "$manpage: .TH names version '$page_version', the project $version"
    status=1
fi

# glitchvid (1.0.0) unstable; urgency=medium
# ...
#  -- Name <address>  Sun, 20 Dec 2026 12:00:00 +0000
log_version=$(sed -n '1s/^glitchvid (\([^)]*\)) .*/\1/p' "$changelog")
if [ "$log_version" != "$version" ]; then
    echo "$changelog: the top entry is version '$log_version', the project $version"
    status=1
fi
set -- $(sed -n '/^ -- .*>  /{s/^.*>  [A-Z][a-z][a-z], //p;q;}' "$changelog")
day=${1:-} month=${2:-} year=${3:-}
case $month in
Jan) month=01 ;; Feb) month=02 ;; Mar) month=03 ;; Apr) month=04 ;;
May) month=05 ;; Jun) month=06 ;; Jul) month=07 ;; Aug) month=08 ;;
Sep) month=09 ;; Oct) month=10 ;; Nov) month=11 ;; Dec) month=12 ;;
esac
[ ${#day} -eq 1 ] && day=0$day
log_date=$year-$month-$day
if [ "$page_date" != "$log_date" ]; then
    echo "$manpage is dated '$page_date', the top entry of $changelog '$log_date'"
    status=1
fi
[ $status -eq 0 ] && echo "manual page and changelog name $version of $log_date"
exit $status
