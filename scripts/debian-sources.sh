# shellcheck shell=bash
# Shared by the scripts that build libraries from Debian's source packages into a cache
# outside the clone (scripts/windows-deps.sh, scripts/linux-deps.sh); sourced, not run. The
# caller defines the cache folder root, RECIPE and the array SOURCES, then calls
# install_packages, ensure_deb_src, make_key, lock_or_up_to_date and begin_build, builds each
# library with fetch, run and the done marks, and ends with finish_build. Its argument names
# the caller in what it prints.

readonly SCRIPT_TAG=$1
say() { printf '%s: %s\n' "$SCRIPT_TAG" "$*" >&2; }
die() {
  say "error: $*"
  exit 1
}

[ "$(id -u)" -eq 0 ] || die "must run as root (it installs packages and source lists)"
command -v apt-get >/dev/null || die "apt-get not found: this script expects Debian 12"

# Source packages come from the same mirrors and suites as the binary ones: a deb-src twin
# of each Debian entry (other vendors' entries are left alone).
debian_uri() { [[ $1 =~ ^(https?|file|cdrom|mirror[+a-z]*):.*/debian(-security|-ports)?/?$ ]]; }

# Prints the deb-src twin of every Debian stanza of type deb in a deb822 file.
deb822_twins() {
  local stanza="" line
  while IFS= read -r line || [ -n "$line" ]; do
    if [ -z "${line//[[:space:]]/}" ]; then
      deb822_twin "$stanza"
      stanza=""
    else
      stanza+="$line"$'\n'
    fi
  done <"$1"
  deb822_twin "$stanza"
}
deb822_twin() {
  local stanza=$1 types uris
  types=$(sed -n 's/^Types:[[:space:]]*//p' <<<"$stanza")
  uris=$(sed -n 's/^URIs:[[:space:]]*//p' <<<"$stanza")
  [[ " $types " == *" deb "* && " $types " != *" deb-src "* ]] || return 0
  debian_uri "${uris%% *}" || return 0
  sed 's/^Types:.*/Types: deb-src/' <<<"$stanza"
  echo
}

# Prints the deb-src twin of every Debian "deb" line of a one-line-style list.
list_twins() {
  local kind opts uri rest
  while read -r kind rest; do
    [ "$kind" = deb ] || continue
    opts=""
    if [[ $rest == \[* ]]; then
      opts="${rest%%]*}] "
      rest=${rest#*] }
    fi
    uri=${rest%% *}
    debian_uri "$uri" && echo "deb-src $opts$rest"
  done <"$1"
}

# Makes the source package $1 visible to apt, adding deb-src twins of the Debian entries
# when it is not.
ensure_deb_src() {
  local probe=$1 list=/etc/apt/sources.list.d/quillnet-deb-src f ext
  [ -z "$(apt-cache showsrc --only-source "$probe" 2>/dev/null)" ] || return 0
  rm -f "$list.sources" "$list.list"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] && deb822_twins "$f"
  done >"$list.sources.tmp"
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -e "$f" ] && list_twins "$f"
  done >"$list.list.tmp"
  [ -s "$list.sources.tmp" ] || [ -s "$list.list.tmp" ] ||
    die "no Debian entry in the apt sources to derive deb-src entries from"
  for ext in sources list; do
    if [ -s "$list.$ext.tmp" ]; then mv "$list.$ext.tmp" "$list.$ext"; else rm -f "$list.$ext.tmp"; fi
  done
  say "added deb-src entries ($list.*)"
  # Another vendor's unreachable list fails the update without harming Debian's.
  apt-get update -qq || say "apt-get update reported errors"
  [ -n "$(apt-cache showsrc --only-source "$probe" 2>/dev/null)" ] ||
    die "Debian's source packages are still not visible after adding $list.*"
}

# Every source version the mirrors offer, newest first (a mirror can list a version whose
# files it no longer serves; fetch then falls back to the next one).
source_versions() {
  local v sorted=()
  while read -r v; do
    local i=${#sorted[@]}
    sorted+=("$v")
    while ((i > 0)) && dpkg --compare-versions "${sorted[i - 1]}" lt "$v"; do
      sorted[i]=${sorted[i - 1]}
      sorted[i - 1]=$v
      ((i--))
    done
  done < <(apt-cache showsrc --only-source "$1" | sed -n 's/^Version: //p' | sort -u)
  printf '%s\n' "${sorted[@]}"
}

# Unpacks the newest source version that downloads, patches applied; prints its folder.
fetch() {
  local p=$1 v dir
  mkdir -p "$work/src/$p"
  for v in ${versions[$p]}; do
    if (cd "$work/src/$p" && apt-get source -qq -o APT::Sandbox::User=root "$p=$v") \
      >>"$logs/fetch-$p.log" 2>&1; then
      dir=$(find "$work/src/$p" -mindepth 1 -maxdepth 1 -type d | head -n 1)
      [ -n "$dir" ] || die "apt-get source $p=$v unpacked nothing"
      echo "$p $v" >"$prefix/.version-$p"
      say "  $p $v"
      printf '%s\n' "$dir"
      return 0
    fi
    say "  $p $v: not downloadable, trying an older version"
    rm -rf "${work:?}/src/$p"/*
  done
  tail -n 20 "$logs/fetch-$p.log" >&2
  die "could not download any version of the source package $p"
}

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

# Installs those of the packages named that are missing.
install_packages() {
  local missing=() p
  for p; do installed "$p" || missing+=("$p"); done
  ((${#missing[@]})) || return 0
  say "installing ${missing[*]}"
  apt-get update -qq || say "apt-get update reported errors"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null || die "installing ${missing[*]} failed"
}

# The cache's key, made of RECIPE, the versions of the source packages in SOURCES and the
# installed versions of the packages named (what the libraries are compiled against or
# with). Sets versions, key_text, key and prefix (a folder of root named by the key).
make_key() {
  declare -gA versions
  key_text="recipe $RECIPE"$'\n'
  local p
  for p in "${SOURCES[@]}"; do
    versions[$p]=$(source_versions "$p")
    [ -n "${versions[$p]}" ] || die "no source package $p"
    key_text+="$p ${versions[$p]//$'\n'/ }"$'\n'
  done
  for p; do
    key_text+="$p $(dpkg-query -W -f='${Version}' "$p")"$'\n'
  done
  key=$(printf '%s' "$key_text" | sha256sum | cut -c1-16)
  prefix=$root/$key
}

# Points root/current at the prefix.
use_prefix() { ln -sfn "$key" "$root/current.tmp" && mv -T "$root/current.tmp" "$root/current"; }

# Takes the cache's lock for the rest of the run (one build at a time) and ends the run
# when the prefix of this key is complete.
lock_or_up_to_date() {
  mkdir -p "$root"
  exec 9>"$root/.lock"
  flock 9 || die "could not lock $root"
  if [ -e "$prefix/.complete" ]; then
    use_prefix
    say "up to date: $prefix"
    exit 0
  fi
}

# Starts building into the prefix: a scratch folder named after $1 for sources and logs,
# removed at exit; the logs of a failed build are kept in root/failed-logs.
begin_build() {
  work=$(mktemp -d "${TMPDIR:-/var/tmp}/$1.XXXXXX")
  logs=$work/logs
  mkdir -p "$prefix" "$logs"
  printf '%s' "$key_text" >"$prefix/.key"
  trap cleanup EXIT
}
cleanup() {
  local rc=$?
  if [ "$rc" -ne 0 ] && [ -d "$logs" ]; then
    mkdir -p "$root/failed-logs"
    cp "$logs"/* "$root/failed-logs/" 2>/dev/null || true
    say "logs kept in $root/failed-logs"
  fi
  rm -rf "$work"
}

# Runs a command with its output in a log file; on failure shows the end of the log.
run() {
  local name=$1
  shift
  if ! "$@" >>"$logs/$name.log" 2>&1; then
    tail -n 40 "$logs/$name.log" >&2
    die "$name failed: $*"
  fi
}

# A library already built into the prefix is skipped when a stopped build resumes.
done_mark() { [ -e "$prefix/.done-$1" ]; }
mark_done() { touch "$prefix/.done-$1"; }

# Marks the prefix complete, makes it the one in use and removes the prefixes of older keys,
# which nothing refers to any more.
finish_build() {
  mark_done all
  touch "$prefix/.complete"
  use_prefix
  find "$root" -mindepth 1 -maxdepth 1 -type d ! -name "$key" ! -name failed-logs \
    -exec rm -rf {} +
  rm -rf "$root/failed-logs"
}
