import sys

from vexakit.standin import main

sys.exit(main())
