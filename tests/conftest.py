import pathlib
import sys

# The test writers live beside the tests.
sys.path.insert(0, str(pathlib.Path(__file__).parent))
