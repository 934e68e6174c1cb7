# Talvik JOM agent: start-up file of the Tcl library that the qlx tools' expect scripts share.
# The agent is installed in <root-dir>
