#!/bin/sh
# Draws the page icons once with ffmpeg; the files are kept in the tree.
set -e
cd "$(dirname "$0")/images"
icon() { # name size background drawing
  ffmpeg -v error -y -f lavfi -i "color=c=$3:s=$2,format=rgb24,$4" -frames:v 1 "$1"
}
icon back.gif 20x22 white "drawbox=x=3:y=9:w=14:h=4:c=navy:t=fill,drawbox=x=3:y=5:w=4:h=12:c=navy:t=fill"
icon folder.gif 20x22 white "drawbox=x=2:y=6:w=16:h=12:c=orange:t=fill,drawbox=x=2:y=4:w=7:h=3:c=orange:t=fill"
icon film.png 16x16 white "drawbox=x=2:y=1:w=12:h=14:c=black:t=fill,drawbox=x=5:y=4:w=6:h=8:c=gray:t=fill"
icon text.jpg 20x20 white "drawbox=x=4:y=2:w=12:h=16:c=gray:t=1,drawbox=x=6:y=6:w=8:h=1:c=black:t=fill,drawbox=x=6:y=10:w=8:h=1:c=black:t=fill"
icon hand_point.png 16x16 white "drawbox=x=2:y=6:w=12:h=3:c=tan:t=fill,drawbox=x=8:y=6:w=6:h=8:c=tan:t=fill"
icon tape.png 32x32 white "drawbox=x=2:y=8:w=28:h=16:c=black:t=fill,drawbox=x=7:y=12:w=6:h=6:c=white:t=fill,drawbox=x=19:y=12:w=6:h=6:c=white:t=fill"
icon xml.jpg 16x16 white "drawbox=x=2:y=1:w=12:h=14:c=green:t=1,drawbox=x=5:y=6:w=6:h=4:c=green:t=fill"
icon windows_small.jpg 20x20 white "drawbox=x=2:y=3:w=16:h=14:c=blue:t=fill,drawbox=x=4:y=6:w=12:h=9:c=white:t=fill"
