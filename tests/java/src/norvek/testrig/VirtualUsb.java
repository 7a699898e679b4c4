package norvek.testrig;
public final class VirtualUsb { }
