"""The tests' browser: Debian's chromium, headless, driven by python3-selenium
through chromium-driver (both installed by tools/bootstrap.sh). The browser is
FW_CHROMIUM when set, else chromium on PATH; it starts quiet (nothing of its own
fetched) with a fresh profile, and without its sandbox only as root, where
chromium refuses to start with one. Selenium is Python 3's only: on 2.7 the
browser tests skip."""
import json
import os
import shutil
import sys
import tempfile
import unittest

import clitest  # noqa: F401 - puts the source folder on the path
import enginetest
from fwtool.compat import which

DEBIAN_PACKAGES = "/usr/lib/python3/dist-packages"
WINDOW = (1280, 1000)


def chromium():
    return os.environ.get("FW_CHROMIUM") or which("chromium") or which("chromium-browser")


def chromedriver():
    return os.environ.get("FW_CHROMEDRIVER") or which("chromedriver")


def selenium_webdriver():
    """selenium.webdriver, from Debian's python3-selenium also under an interpreter
    of its own (pyenv's) that does not look in Debian's folder."""
    try:
        from selenium import webdriver
    except ImportError:
        if os.path.isdir(DEBIAN_PACKAGES) and DEBIAN_PACKAGES not in sys.path:
            sys.path.append(DEBIAN_PACKAGES)
        from selenium import webdriver
    return webdriver


def missing():
    """Why no browser test can run here (None when one can). On Python 3 a missing
    browser, driver or selenium fails the tests: CI installs them."""
    if sys.version_info[0] < 3:
        return "the browser tests drive chromium with python3-selenium, which is Python 3's only"
    return None


def require():
    reason = missing()
    if reason:
        raise unittest.SkipTest(reason)
    absent = [name for name, found in (("chromium", chromium()), ("chromium-driver", chromedriver())) if not found]
    try:
        selenium_webdriver()
    except ImportError:
        absent.append("python3-selenium")
    if absent:
        raise AssertionError("%s not installed: run tools/bootstrap.sh as root" % ", ".join(absent))




class Browser(object):
    """One headless chromium with a fresh profile; close() ends it and removes the
    profile."""

    def __init__(self, window=WINDOW, network_log=False):
        webdriver = selenium_webdriver()
        from selenium.webdriver.chrome.service import Service
        self.profile = tempfile.mkdtemp(prefix="fwchrome-")
        options = webdriver.ChromeOptions()
        options.binary_location = chromium()
        for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--hide-scrollbars", "--user-data-dir=%s" % self.profile, "--window-size=%d,%d" % window):
            options.add_argument(flag)
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        prefs = {"browser": "ALL"}
        if network_log:
            prefs["performance"] = "ALL"
        options.set_capability("goog:loggingPrefs", prefs)
        service = Service(executable_path=chromedriver(), env=enginetest.foreign_program_environment())
        try:
            self.driver = webdriver.Chrome(service=service, options=options)
        except Exception:
            shutil.rmtree(self.profile, True)
            raise
        self.driver.set_page_load_timeout(60)
        self.driver.set_script_timeout(60)

    def errors(self):
        """The browser's console errors and refusals so far (a CSP refusal is one)."""
        return [e for e in self.driver.get_log("browser") if e.get("level") == "SEVERE"]

    def requested(self, page=None):
        """The URLs asked for since the last call (by the document `page` only:
        the browser's own pages, such as its new tab, load beside it), from the
        driver's performance log."""
        urls = []
        for entry in self.driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            if message.get("method") == "Network.requestWillBeSent":
                if page is None or message["params"].get("documentURL") == page:
                    urls.append(message["params"]["request"]["url"])
        return urls

    def close(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, True)


def artefact(name):
    """A path for a test artefact under the build folder (build/test-artefacts/)."""
    folder = os.path.join(os.environ.get("FW_BUILD_DIR", tempfile.gettempdir()), "test-artefacts")
    if not os.path.isdir(folder):
        os.makedirs(folder)
    return os.path.join(folder, name)
