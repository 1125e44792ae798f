# Sourced by the import scripts. debian_source PACKAGE=VERSION DIR: downloads the source package
# into DIR through a private apt configuration with a deb-src entry (the system's configuration
# stays untouched), from the archive apt already trusts.
debian_source() {
    local package=$1 dir=$2 apt_dir
    apt_dir=$(mktemp -d)
    mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$dir"
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main" \
        > "$apt_dir/sources.list"
    local apt_options=(-o Dir::Etc::SourceList="$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
                       -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache")
    apt-get "${apt_options[@]}" update >/dev/null 2>&1
    (cd "$dir" && apt-get "${apt_options[@]}" source --download-only "$package" >/dev/null 2>&1)
    rm -rf "$apt_dir"
}
