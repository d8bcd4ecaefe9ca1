#!/usr/bin/env python3
"""Makes the system's FIX dictionary: the FIX 4.4 dictionary with the system's additions.

    make_dictionary.py FIX44.xml additions.xml OUTPUT

The additions file holds what the system sends beyond FIX 4.4, in the dictionary's own
vocabulary:

  <fields>      a field with a number and a type is a field of the system's own; a field
                named by a FIX 4.4 name only gives values of that field beyond FIX 4.4.
                <values from="001" to="158" description="..."/> stands for every number of
                the range, written with as many digits as `from` has.
  <messages>    a message whose msgtype FIX 4.4 lacks is a message of the system's own (its
                msgtype becomes a value of MsgType too); one FIX 4.4 has gets the fields,
                groups and components listed added to its body.
  <components>  a FIX 4.4 component, likewise.

Within a message, component or group of FIX 4.4, a field or component it already holds
takes the `required` given; a group it holds takes what is listed in it; anything else is
added at the end. Everything named must exist, nothing of FIX 4.4 is defined twice, and a
value is never given twice: a mistake stops the build. Only the standard library is used.
"""
import sys
import xml.etree.ElementTree as ET


class DictionaryError(Exception):
    pass


def fail(message):
    raise DictionaryError(message)


def children(element, tag):
    return [child for child in element if child.tag == tag]


class Dictionary:
    def __init__(self, root):
        self.root = root
        self.fields = root.find("fields")
        self.messages = root.find("messages")
        self.components = root.find("components")
        self.field_by_name = {f.get("name"): f for f in children(self.fields, "field")}
        self.field_by_number = {f.get("number"): f for f in children(self.fields, "field")}
        self.message_by_type = {m.get("msgtype"): m for m in children(self.messages, "message")}
        self.message_names = {m.get("name") for m in children(self.messages, "message")}
        self.component_by_name = {c.get("name"): c for c in children(self.components, "component")}

    def add_field(self, addition):
        name, number = addition.get("name"), addition.get("number")
        if not name or not number or not addition.get("type"):
            fail(f"field {name or number}: a new field needs a name, a number and a type")
        if name in self.field_by_name or number in self.field_by_number:
            fail(f"field {name} ({number}) is defined already")
        field = ET.SubElement(self.fields, "field", number=number, name=name,
                              type=addition.get("type"))
        self.field_by_name[name] = field
        self.field_by_number[number] = field
        self.add_values(field, addition)

    def add_values(self, field, addition):
        known = {v.get("enum") for v in children(field, "value")}
        for value in addition:
            if value.tag == "value":
                enums = [(value.get("enum"), value.get("description"))]
            elif value.tag == "values":
                first, last = value.get("from"), value.get("to")
                if not first.isdigit() or not last.isdigit() or int(first) > int(last):
                    fail(f"field {field.get('name')}: bad range {first}-{last}")
                enums = [(str(n).zfill(len(first)), value.get("description"))
                         for n in range(int(first), int(last) + 1)]
            else:
                fail(f"field {field.get('name')}: unexpected <{value.tag}>")
            for enum, description in enums:
                if not enum or not description:
                    fail(f"field {field.get('name')}: a value needs an enum and a description")
                if enum in known:
                    fail(f"field {field.get('name')}: value {enum!r} is defined already")
                known.add(enum)
                ET.SubElement(field, "value", enum=enum, description=description)

    def apply_fields(self, section):
        for addition in children(section, "field"):
            if addition.get("number") or addition.get("type"):
                self.add_field(addition)
            elif addition.get("name") in self.field_by_name:
                self.add_values(self.field_by_name[addition.get("name")], addition)
            else:
                fail(f"field {addition.get('name')} is not a FIX 4.4 field")

    def check_content(self, owner, element):
        for child in element:
            name = child.get("name")
            if child.tag == "field":
                if name not in self.field_by_name:
                    fail(f"{owner}: no field {name}")
            elif child.tag == "group":
                field = self.field_by_name.get(name)
                if field is None or field.get("type") != "NUMINGROUP":
                    fail(f"{owner}: group {name} is no NUMINGROUP field")
                self.check_content(f"{owner}/{name}", child)
            elif child.tag == "component":
                if name not in self.component_by_name:
                    fail(f"{owner}: no component {name}")
            else:
                fail(f"{owner}: unexpected <{child.tag}>")
            if child.get("required") not in ("Y", "N"):
                fail(f"{owner}: {name} needs required='Y' or 'N'")

    def held_below(self, target, tag, name):
        """Whether a component that `target` names holds a `tag` called `name` at the same
        level (not within one of its groups)."""
        for child in target:
            if child.tag != "component":
                continue
            component = self.component_by_name[child.get("name")]
            if any(c.tag == tag and c.get("name") == name for c in component):
                return True
            if self.held_below(component, tag, name):
                return True
        return False

    def merge(self, owner, target, addition):
        for child in addition:
            name = child.get("name")
            held = [c for c in target if c.tag == child.tag and c.get("name") == name]
            if not held and self.held_below(target, child.tag, name):
                fail(f"{owner}: {name} comes with a component; add to the component instead")
            if not held:
                target.append(child)
            elif child.tag == "group":
                held[0].set("required", child.get("required"))
                self.merge(f"{owner}/{name}", held[0], child)
            elif held[0].get("required") == child.get("required"):
                fail(f"{owner}: {name} is required='{child.get('required')}' already")
            else:
                held[0].set("required", child.get("required"))

    def apply_messages(self, section):
        for addition in children(section, "message"):
            msgtype = addition.get("msgtype")
            self.check_content(f"message {msgtype}", addition)
            message = self.message_by_type.get(msgtype)
            if message is not None:
                if addition.get("msgcat"):
                    fail(f"message {msgtype} is a FIX 4.4 message: no msgcat to give")
                self.merge(f"message {msgtype}", message, addition)
                continue
            name = addition.get("name")
            if not name or addition.get("msgcat") not in ("app", "admin"):
                fail(f"message {msgtype}: a new message needs a name and a msgcat")
            if name in self.message_names:
                fail(f"message {name} is defined already")
            self.messages.append(addition)
            self.message_by_type[msgtype] = addition
            self.message_names.add(name)
            # A client's engine takes MsgType's values as the types it knows.
            msg_type = ET.Element("field")
            ET.SubElement(msg_type, "value", enum=msgtype, description=name.upper())
            self.add_values(self.field_by_name["MsgType"], msg_type)

    def apply_components(self, section):
        for addition in children(section, "component"):
            name = addition.get("name")
            component = self.component_by_name.get(name)
            if component is None:
                fail(f"component {name} is not a FIX 4.4 component")
            self.check_content(f"component {name}", addition)
            self.merge(f"component {name}", component, addition)


def make(base_path, additions_path):
    base = ET.parse(base_path).getroot()
    additions = ET.parse(additions_path).getroot()
    if additions.tag != "additions":
        fail(f"{additions_path}: the root element is not <additions>")
    dictionary = Dictionary(base)
    sections = {"fields": dictionary.apply_fields, "messages": dictionary.apply_messages,
                "components": dictionary.apply_components}
    # Fields first, so that messages and components may name the new ones.
    for tag in ("fields", "components", "messages"):
        for section in children(additions, tag):
            sections[tag](section)
    for section in additions:
        if section.tag not in sections:
            fail(f"{additions_path}: unexpected <{section.tag}>")
    return base


def main(argv):
    if len(argv) != 4:
        sys.stderr.write("usage: make_dictionary.py FIX44.xml additions.xml OUTPUT\n")
        return 2
    try:
        root = make(argv[1], argv[2])
    except (DictionaryError, ET.ParseError, OSError) as e:
        sys.stderr.write(f"make_dictionary.py: {e}\n")
        return 1
    ET.indent(root, space=" ")
    text = ET.tostring(root, encoding="unicode")
    with open(argv[3], "w", encoding="utf-8") as out:
        out.write("<!-- FIX 4.4 (QuickFIX's FIX44.xml, see QUICKFIX-LICENSE beside this file)\n"
                  "     with the additions of this system. Made by make_dictionary.py. -->\n")
        out.write(text)
        out.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
