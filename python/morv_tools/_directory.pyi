import os

def data_entries(
    location: str | bytes | os.PathLike[str] | os.PathLike[bytes], curves: int, /
) -> list[tuple[int, str, int, int, list[int] | None]]: ...
