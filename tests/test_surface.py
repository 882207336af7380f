"""The Python surface of the module: the class, its arguments and its errors."""

import errno
import os
import pathlib
import subprocess
import sys
import textwrap
from collections.abc import Callable
from typing import Any

import pytest

import morv_data_reader
from checks import WINDOWS, assert_message, open_descriptors, system_error_message, untyped
from morv_data_reader import MorvDataFIle
from morv_tools._writer import header_entries, write_archive


@pytest.fixture
def data_path(tmp_path: pathlib.Path) -> pathlib.Path:
    return write_archive(tmp_path / "map.morv", header_entries("a=1\n", "b.c=2\n"))


def test_module_and_class_attributes() -> None:
    assert morv_data_reader.__doc__ == ""
    assert morv_data_reader.__all__ == ["MorvDataFIle"]
    assert MorvDataFIle.__name__ == "MorvDataFIle"
    assert MorvDataFIle.__qualname__ == "MorvDataFIle"
    assert MorvDataFIle.__module__ == "builtins"
    assert MorvDataFIle.__doc__ == "Main Class for reading Morv data files."
    assert MorvDataFIle.__text_signature__ == "(location)"
    assert MorvDataFIle.__bases__ == (object,)


@pytest.mark.parametrize(
    "method, signature",
    [
        ("get_channels", "($self)"),
        ("get_channel_units", "($self, channel_name)"),
        ("get_channel_data", "($self, name, segment, unit_type)"),
    ],
)
def test_method_signatures(method: str, signature: str) -> None:
    function = getattr(MorvDataFIle, method)
    assert function.__text_signature__ == signature
    assert function.__doc__ is None


def test_extension_is_stable_abi() -> None:
    # A stable-ABI module's file name on Windows names no ABI: NAME.pyd.
    assert morv_data_reader.__file__.endswith(".pyd" if WINDOWS else ".abi3.so")


def test_subclassing_is_refused() -> None:
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (MorvDataFIle,), {})


def test_instances_have_no_dict_and_no_weak_references(data_path: pathlib.Path) -> None:
    import weakref

    data = MorvDataFIle(data_path)
    assert not hasattr(data, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(data)


@pytest.mark.parametrize("attribute", ["header", "location", "something_new"])
def test_attribute_assignment_is_refused(data_path: pathlib.Path, attribute: str) -> None:
    data = MorvDataFIle(data_path)
    with pytest.raises(AttributeError):
        setattr(data, attribute, 1)


class FsPath:
    """A path-like object whose __fspath__ returns `result`, or raises it."""

    def __init__(self, result: str | bytes | BaseException) -> None:
        self.result = result

    # Any: what the test chose, right or wrong, goes to the reader unchecked.
    def __fspath__(self) -> Any:
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "MorvDataFIle.__new__() missing 1 required positional argument: 'location'"),
        (("a", "b"), {}, "MorvDataFIle.__new__() takes 1 positional arguments but 2 were given"),
        (("a",), {"mode": "r"}, "MorvDataFIle.__new__() got an unexpected keyword argument 'mode'"),
        (("a",), {"location": "a"}, "MorvDataFIle.__new__() got multiple values for argument 'location'"),
        ((b"map.morv",), {}, "argument 'location': 'bytes' object cannot be cast as 'str'"),
        ((FsPath(b"map.morv"),), {}, "argument 'location': 'bytes' object cannot be cast as 'str'"),
        ((5,), {}, "argument 'location': expected str, bytes or os.PathLike object, not int"),
    ],
)
def test_constructor_argument_errors(args: tuple[object, ...], kwargs: dict[str, object], message: str) -> None:
    with pytest.raises(TypeError) as caught:
        untyped(MorvDataFIle)(*args, **kwargs)
    assert str(caught.value) == message
    assert caught.value.__cause__ is None


def test_type_error_from_fspath_is_prefixed_and_keeps_its_cause() -> None:
    cause = KeyError("inner")
    reason = TypeError("no path here")
    reason.__cause__ = cause
    with pytest.raises(TypeError) as caught:
        MorvDataFIle(FsPath(reason))
    assert str(caught.value) == "argument 'location': no path here"
    assert caught.value is not reason
    assert caught.value.__cause__ is cause


def test_other_errors_from_fspath_pass_unchanged() -> None:
    reason = ValueError("broken")
    with pytest.raises(ValueError) as caught:
        MorvDataFIle(FsPath(reason))
    assert caught.value is reason


def test_location_keyword_and_positional_are_alike(data_path: pathlib.Path) -> None:
    assert MorvDataFIle(location=str(data_path)).header == MorvDataFIle(str(data_path)).header


@pytest.mark.parametrize("as_type", [str, pathlib.Path, FsPath])
def test_location_is_a_new_path_each_time(
    data_path: pathlib.Path, as_type: Callable[[str], str | os.PathLike[str]]
) -> None:
    data = MorvDataFIle(as_type(str(data_path)))
    first, second = data.location, data.location
    assert type(first) is type(pathlib.Path())
    assert first == second == pathlib.Path(data_path)
    assert first is not second


def test_relative_location_stays_relative(data_path: pathlib.Path, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.chdir(data_path.parent)
    data = MorvDataFIle(data_path.name)
    monkeypatch.chdir("/")
    assert data.location == pathlib.Path(data_path.name)
    assert not data.location.is_absolute()
    assert data.header == {"a": "1", "b": {"c": "2"}}


def test_reader_errors_are_plain_os_errors(tmp_path: pathlib.Path) -> None:
    with pytest.raises(OSError) as caught:
        MorvDataFIle(tmp_path / "absent.morv")
    assert type(caught.value) is OSError
    (message,) = caught.value.args
    assert_message(message, system_error_message(errno.ENOENT, "No such file or directory"))
    assert caught.value.errno is None
    assert caught.value.filename is None


def test_get_channels_takes_no_arguments(data_path: pathlib.Path) -> None:
    with pytest.raises(TypeError, match="takes no arguments"):
        untyped(MorvDataFIle(data_path)).get_channels(1)


@pytest.mark.parametrize(
    "method, args, kwargs, message",
    [
        (
            "get_channel_units",
            (),
            {},
            "MorvDataFIle.get_channel_units() missing 1 required positional argument: 'channel_name'",
        ),
        (
            "get_channel_units",
            ("a", "b"),
            {},
            "MorvDataFIle.get_channel_units() takes 1 positional arguments but 2 were given",
        ),
        (
            "get_channel_units",
            (),
            {"name": "a"},
            "MorvDataFIle.get_channel_units() got an unexpected keyword argument 'name'",
        ),
        ("get_channel_units", (3,), {}, "argument 'channel_name': 'int' object cannot be cast as 'str'"),
        (
            "get_channel_data",
            (),
            {},
            (
                "MorvDataFIle.get_channel_data() missing 3 required positional arguments: "
                "'name', 'segment', and 'unit_type'"
            ),
        ),
        (
            "get_channel_data",
            ("height",),
            {},
            "MorvDataFIle.get_channel_data() missing 2 required positional arguments: 'segment' and 'unit_type'",
        ),
        (
            "get_channel_data",
            ("height", 0),
            {"name": "x"},
            "MorvDataFIle.get_channel_data() got multiple values for argument 'name'",
        ),
        (
            "get_channel_data",
            ("a", 0, "b", "c"),
            {},
            "MorvDataFIle.get_channel_data() takes 3 positional arguments but 4 were given",
        ),
        ("get_channel_data", (b"height", 0, "volts"), {}, "argument 'name': 'bytes' object cannot be cast as 'str'"),
    ],
)
def test_method_argument_errors(
    data_path: pathlib.Path, method: str, args: tuple[object, ...], kwargs: dict[str, object], message: str
) -> None:
    with pytest.raises(TypeError) as caught:
        getattr(MorvDataFIle(data_path), method)(*args, **kwargs)
    assert str(caught.value) == message


def test_members_called_through_the_class_check_self() -> None:
    with pytest.raises(TypeError):
        untyped(MorvDataFIle).get_channels(object())


def run_python(code: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], check=False, capture_output=True, text=True, timeout=60
    )


@pytest.mark.parametrize("config", ["isolated", "legacy"])
def test_import_from_a_sub_interpreter_is_refused(config: str) -> None:
    result = run_python(f"""
        import _interpreters
        import morv_data_reader
        interpreter = _interpreters.create({config!r})
        failure = _interpreters.exec(interpreter, "import morv_data_reader")
        print(failure.type.__name__ if failure else "imported")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ImportError"


def test_reinitialisation_gives_the_same_module() -> None:
    result = run_python("""
        import sys
        import morv_data_reader as first
        del sys.modules["morv_data_reader"]
        import morv_data_reader as second
        print(first is second)
    """)
    assert result.stdout.strip() == "True", result.stderr


@pytest.fixture
def map_path(tmp_path: pathlib.Path) -> pathlib.Path:
    from morv_tools._map_header import Channel, map_header
    from morv_tools._writer import curve_entries, write_map_file

    header = map_header([Channel("height")], grid=(1, 2))
    return write_map_file(tmp_path / "grid.morv", header, curve_entries("height", 0, [[1.0, 2.0], [3.0]]))


@pytest.mark.parametrize(
    "reentry, message",
    [
        (lambda data: data.header, "Already mutably borrowed"),
        (lambda data: data.location, "Already mutably borrowed"),
        (lambda data: data.get_channels(), "Already mutably borrowed"),
        (lambda data: data.get_channel_units("height"), "Already mutably borrowed"),
        (lambda data: data.get_channel_data("height", 0, "volts"), "Already borrowed"),
    ],
)
def test_members_called_during_get_channel_data_are_refused(
    map_path: pathlib.Path, reentry: Callable[[MorvDataFIle], object], message: str
) -> None:
    data = MorvDataFIle(map_path)
    seen: list[str] = []

    class Segment:
        def __index__(self) -> int:
            try:
                reentry(data)
            except RuntimeError as error:
                seen.append(str(error))
            return 0

    assert data.get_channel_data("height", Segment(), "volts").shape == (1, 2, 2)
    assert seen == [message]
    # Every borrow has ended: the object is fully usable again.
    assert data.get_channels() == ["height"]
    assert data.get_channel_data("height", 0, "volts").shape == (1, 2, 2)


def test_array_owns_its_samples_through_a_private_owner(map_path: pathlib.Path) -> None:
    import numpy as np

    array = MorvDataFIle(map_path).get_channel_data("height", 0, "volts")
    flat = array.base
    assert type(flat) is np.ndarray
    assert flat.shape == (4,)
    assert not flat.flags.owndata
    owner_type = type(flat.base)
    assert owner_type.__name__ == "SampleBufferOwner"
    with pytest.raises(TypeError):
        untyped(owner_type)()
    np.testing.assert_array_equal(array, [[[1.0, 2.0], [3.0, np.nan]]])


def test_numpy_that_cannot_be_imported_is_an_internal_failure(map_path: pathlib.Path) -> None:
    result = run_python(f"""
        import sys
        sys.modules["numpy"] = None
        from morv_data_reader import MorvDataFIle
        data = MorvDataFIle({str(map_path)!r})
        for attempt in range(2):
            try:
                data.get_channel_data("height", 0, "volts")
            except Exception as error:
                print("Exception", error)
            except BaseException as error:
                print(type(error).__bases__ == (BaseException,), error)
        print(data.get_channels())
    """)
    assert result.returncode == 0, result.stderr
    message = "True Failed to access NumPy array API capsule: ModuleNotFoundError: No module named 'numpy._core'"
    first, second, channels = result.stdout.splitlines()
    assert first.startswith(message)
    assert second == first  # tried again, not cached
    assert channels == "['height']"


# A stand-in for NumPy's array API: a capsule over a table whose version and
# byte-order queries answer as given, in place of NumPy's module.
FAKE_NUMPY_API = """
import ctypes, sys, types
table = (ctypes.c_void_p * 283)()
keep = []
def answer(slot, restype, value):
    query = ctypes.CFUNCTYPE(restype)(lambda: value)
    keep.append(query)
    table[slot] = ctypes.cast(query, ctypes.c_void_p).value
answer(0, ctypes.c_uint, {abi})
answer(210, ctypes.c_int, {byte_order})
answer(211, ctypes.c_uint, {features})
new_capsule = ctypes.pythonapi.PyCapsule_New
new_capsule.restype = ctypes.py_object
new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
for name in ("numpy", "numpy._core", "numpy._core._multiarray_umath"):
    sys.modules[name] = types.ModuleType(name)
sys.modules["numpy._core._multiarray_umath"]._ARRAY_API = new_capsule(ctypes.addressof(table), None, None)
"""
NATIVE_BYTE_ORDER = 1 if sys.byteorder == "little" else 2


@pytest.mark.parametrize(
    "abi, features, byte_order, reason",
    [
        (
            0x03000000,
            0x12,
            NATIVE_BYTE_ORDER,
            "the running NumPy has ABI version 0x3000000, newer than the 0x2000000 this module reads",
        ),
        (
            0x01000009,
            0x11,
            NATIVE_BYTE_ORDER,
            "the running NumPy has C-API version 0x11, older than the 0x12 (NumPy 2.0) this module needs",
        ),
        (0x02000000, 0x14, 3 - NATIVE_BYTE_ORDER, "the running NumPy reports another byte order than this module's"),
    ],
    ids=["newer-abi", "older-c-api", "byte-order"],
)
def test_numpy_that_does_not_fit_is_an_internal_failure(
    map_path: pathlib.Path, abi: int, features: int, byte_order: int, reason: str
) -> None:
    result = run_python(
        FAKE_NUMPY_API.format(abi=abi, features=features, byte_order=byte_order)
        + f"""
from morv_data_reader import MorvDataFIle
try:
    MorvDataFIle({str(map_path)!r}).get_channel_data("height", 0, "volts")
except Exception as error:
    print("Exception", error)
except BaseException as error:
    print(type(error).__bases__ == (BaseException,), error)
"""
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"True Failed to access NumPy array API capsule: {reason}\n"


def test_numpy_is_imported_at_the_first_array_only(map_path: pathlib.Path) -> None:
    result = run_python(f"""
        import sys
        from morv_data_reader import MorvDataFIle
        data = MorvDataFIle({str(map_path)!r})
        data.header, data.location, data.get_channels()
        print("numpy" in sys.modules)
        data.get_channel_data("height", 0, "volts")
        print("numpy" in sys.modules)
    """)
    assert result.stdout.split() == ["False", "True"], result.stderr


# Keyword names the interpreter itself accepts in `**kwargs`, including ones
# that cannot be encoded as UTF-8: the message names them exactly as a Python
# function of the same signature would.
ODD_KEYWORDS = ["\udc80", "loc\0ation", "lieu\u00e9", "\u4f4d\u7f6e"]


def python_function_message(parameters: list[str], keyword: str) -> str:
    namespace: dict[str, Any] = {}
    exec(f"def f({', '.join(parameters)}): pass", namespace)
    with pytest.raises(TypeError) as caught:
        namespace["f"](**{keyword: 1})
    # The interpreter may add a spelling hint ("Did you mean ...?"), which is
    # its own and not part of the message.
    message = str(caught.value).split(". Did you mean")[0]
    return message.replace("f()", "{}", 1)


@pytest.mark.parametrize("keyword", ODD_KEYWORDS)
@pytest.mark.parametrize(
    "call_name, parameters, call",
    [
        ("MorvDataFIle.__new__()", ["location"], lambda _data, kw: MorvDataFIle(**kw)),
        ("MorvDataFIle.get_channel_units()", ["channel_name"], lambda data, kw: data.get_channel_units(**kw)),
        (
            "MorvDataFIle.get_channel_data()",
            ["name", "segment", "unit_type"],
            lambda data, kw: data.get_channel_data(**kw),
        ),
    ],
)
def test_unexpected_keyword_names_of_any_text(
    data_path: pathlib.Path,
    keyword: str,
    call_name: str,
    parameters: list[str],
    call: Callable[[MorvDataFIle, dict[str, int]], object],
) -> None:
    data = MorvDataFIle(data_path)
    with pytest.raises(TypeError) as caught:
        call(data, {keyword: 1})
    assert str(caught.value) == python_function_message(parameters, keyword).format(call_name)


@pytest.mark.parametrize("where", ["start", "middle", "end"])
@pytest.mark.parametrize("as_type", [str, pathlib.Path, FsPath])
def test_location_with_a_nul_byte_is_refused_before_opening(
    data_path: pathlib.Path, where: str, as_type: Callable[[str], str | os.PathLike[str]]
) -> None:
    text = str(data_path)
    nul_text = {"start": "\0" + text, "middle": text + "\0ignored", "end": text + "\0"}[where]
    before = open_descriptors()
    with pytest.raises(ValueError) as caught:
        MorvDataFIle(as_type(nul_text))
    assert str(caught.value) == "embedded null byte"
    assert open_descriptors() == before
