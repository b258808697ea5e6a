"""The vyr demo. Until windows can open, it builds a window's tree headless and prints it."""

import vyr


def describe(node, depth=0):
    print("  " * depth + f"node {hash(node) & 0xffff:04x}")
    for child in node.children():
        describe(child, depth + 1)


def main():
    window = vyr.Window(640, 400, title="vyr demo")
    window.advance(16)
    print("vyr demo: a 640 x 400 window, headless")
    describe(window.root)


if __name__ == "__main__":
    main()
