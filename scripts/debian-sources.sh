# Shared by the scripts that build libraries from Debian's source packages
# (scripts/windows-deps.sh, scripts/linux-deps.sh); sourced, not run. The caller defines
# say, die and run, and, before calling fetch, the folders work, logs and prefix and the
# array versions (filled by source_versions).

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
