"""Collects the messages a logger passes while a call runs."""
import logging


def debug_messages(logger_name, call):
    """The messages of every record the named logger, set to DEBUG, passes while `call()` runs."""
    logger = logging.getLogger(logger_name)
    seen = []
    handler = logging.Handler()
    handler.emit = lambda record: seen.append(record.getMessage())
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    try:
        call()
    finally:
        logger.removeHandler(handler)
        logger.setLevel(logging.NOTSET)
    return seen
