#!/bin/sh
# Makes the sample download package: a generated 1 MiB file, its torrent with a
# tracker address on 127.0.0.1, a defines.xml naming them, and the pictures.
#   make_sample_package.sh <work folder> <folder of the rendered pictures>
set -eu
work=$1
pictures=$2
mkdir -p "$work/package" "$work/data"
head -c 1048576 /dev/zero | tr '\0' 'q' > "$work/data/sample.bin"
rm -f "$work/package/sample.torrent"
mktorrent -a http://127.0.0.1:6969/announce -l 16 -n sample.bin \
  -o "$work/package/sample.torrent" "$work/data/sample.bin" > /dev/null
cp "$pictures/sample_top.png" "$work/package/top.png"
cp "$pictures/sample_left.png" "$work/package/left.png"
cat > "$work/package/defines.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<defines>
  <torrent_file>sample.torrent</torrent_file>
  <title>Sample Download</title>
  <title_URL>http://127.0.0.1:8080/title</title_URL>
  <center_web_url>http://127.0.0.1:8080/center</center_web_url>
  <image_top_file>top.png</image_top_file>
  <image_top_URL>http://127.0.0.1:8080/top</image_top_URL>
  <image_left_file>left.png</image_left_file>
  <image_left_URL>http://127.0.0.1:8080/left</image_left_URL>
  <stats_started_URL>http://127.0.0.1:8080/started</stats_started_URL>
  <stats_aborted_URL>http://127.0.0.1:8080/aborted</stats_aborted_URL>
  <stats_completed_URL>http://127.0.0.1:8080/completed</stats_completed_URL>
</defines>
XML
