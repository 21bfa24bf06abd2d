"""Collects the messages a logger passes while a call runs."""
import logging


def debug_messages(logger_name, call):
    """The messages of every record the named logger, set to DEBUG, passes while `call()` runs: also
    where logging was disabled (by `logging.disable` or a configuration); all of it is restored after."""
    logger = logging.getLogger(logger_name)
    seen = []
    handler = logging.Handler()
    handler.emit = lambda record: seen.append(record.getMessage())
    disabled, logger_disabled, level = logging.root.manager.disable, logger.disabled, logger.level
    logging.disable(logging.NOTSET)
    logger.disabled = False
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    try:
        call()
    finally:
        logger.removeHandler(handler)
        logger.setLevel(level)
        logger.disabled = logger_disabled
        logging.disable(disabled)
    return seen
