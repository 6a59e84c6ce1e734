#!/bin/sh
# A browser opener that becomes the browser and stays: it writes its pid to
# the FIFO named in the URL's "fifo" parameter, then never exits.
fifo=${1#*\?fifo=}
echo $$ > "$fifo"
exec sleep 3600
